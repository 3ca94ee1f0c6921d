import { en, type TextKey } from './en';
import { hu } from './hu';

export type { TextKey } from './en';
export type UiLanguage = 'en' | 'hu';
export type TextValues = Record<string, string | number>;

/** The two tables by language code; they hold the same keys and never fall back on each other. */
export const TABLES: Record<UiLanguage, Record<TextKey, string>> = { en, hu };

const PLACEHOLDER = /\{([A-Za-z]+)\}/g;

/**
 * Replaces each placeholder that `values` holds; the others stay as written.
 * A value that ends with a full stop (a Hungarian date, an abbreviation) takes
 * the place of the full stop that follows it in the text.
 */
export function fill(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z]+)\}(\.(?!\.))?/g, (whole, name: string, stop: string | undefined) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = String(values[name]);
    return stop && !value.endsWith('.') ? value + stop : value;
  });
}

/** A text looked up by a key made at run time (`tier.${id}`); a key the table lacks reads as empty text. */
export function tk(tx: Pick<TextContext, 't'>, key: string, values?: TextValues): string {
  return tx.t(key as TextKey, values);
}

/** The placeholder names of a text, sorted and without repeats. */
export function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();
}

/** The text lookup of one language: `t`, the plural lookup `tn` and the number format `num`. */
export interface TextContext {
  lang: UiLanguage;
  t(key: TextKey, values?: TextValues): string;
  tn(key: string, n: number, values?: TextValues): string;
  num(n: number): string;
}

export function createTextContext(lang: UiLanguage): TextContext {
  const table: Record<string, string> = TABLES[lang];
  const plural = new Intl.PluralRules(lang);
  const number = new Intl.NumberFormat(lang);
  const num = (n: number) => number.format(n);
  return {
    lang,
    // A key the table lacks reads as empty text.
    t: (key, values) => fill(table[key] ?? '', values),
    tn: (key, n, values) => {
      const category = plural.select(n) === 'one' ? 'one' : 'other';
      return fill(table[`${key}.${category}`] ?? '', { ...values, n: num(n) });
    },
    num,
  };
}
