// Shared formatting of sizes, durations, dates, engines, languages, plans and key bindings.
import { tk, type TextContext } from '../texts/texts';

type Texts = Pick<TextContext, 'lang' | 't' | 'tn' | 'num'>;

/** Bytes as gigabytes (at most one decimal) from 10^9 up, else whole megabytes. */
export function formatSize(bytes: number, lang: string): string {
  const giga = bytes >= 1e9;
  return new Intl.NumberFormat(lang, {
    style: 'unit',
    unit: giga ? 'gigabyte' : 'megabyte',
    unitDisplay: 'short',
    maximumFractionDigits: giga ? 1 : 0,
  }).format(giga ? bytes / 1e9 : bytes / 1e6);
}

/** Milliseconds as m:ss (never below zero). */
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** Seconds, rounded, as "42s", "5m" or "1h 5m". */
export function formatDuration(seconds: number, tx: Texts): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return tk(tx, 'duration.s', { s });
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h === 0 ? tk(tx, 'duration.m', { m }) : tk(tx, 'duration.hm', { h, m });
}

function timeFormat(lang: string, seconds: boolean): Intl.DateTimeFormatOptions {
  return {
    hour: 'numeric',
    minute: '2-digit',
    ...(seconds ? { second: '2-digit' } : {}),
    ...(lang === 'hu' ? { hourCycle: 'h23' as const } : {}),
  };
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function takeTime(stamp: string, tx: Texts, now: Date, seconds: boolean): string {
  const at = new Date(stamp);
  if (Number.isNaN(at.getTime())) return stamp;
  const time = new Intl.DateTimeFormat(tx.lang, timeFormat(tx.lang, seconds)).format(at);
  if (sameDay(at, now)) return `${tk(tx, 'take.today')} ${time}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(at, yesterday)) return `${tk(tx, 'take.yesterday')} ${time}`;
  return new Intl.DateTimeFormat(tx.lang, {
    month: 'short',
    day: 'numeric',
    ...(at.getFullYear() !== now.getFullYear() ? { year: 'numeric' } : {}),
    ...timeFormat(tx.lang, seconds),
  }).format(at);
}

/** A take's time: "Today 9:05", "Yesterday 9:05" or "Mar 3, 9:05"; an unreadable stamp as it is. */
export function formatTakeTime(stamp: string, tx: Texts, now: Date = new Date()): string {
  return takeTime(stamp, tx, now, false);
}

export function formatTakeTimeWithSeconds(stamp: string, tx: Texts, now: Date = new Date()): string {
  return takeTime(stamp, tx, now, true);
}

export function formatMediumDate(stamp: string, lang: string): string {
  const at = new Date(stamp);
  if (Number.isNaN(at.getTime())) return stamp;
  return new Intl.DateTimeFormat(lang, { dateStyle: 'medium' }).format(at);
}

/** "now" below a minute, then whole minutes, hours or days ago. */
export function formatRelative(stamp: string, lang: string, now: Date = new Date()): string {
  const at = new Date(stamp);
  if (Number.isNaN(at.getTime())) return stamp;
  const seconds = Math.max(0, (now.getTime() - at.getTime()) / 1000);
  const rtf = new Intl.RelativeTimeFormat(lang, { numeric: 'auto' });
  if (seconds < 60) return rtf.format(0, 'second');
  if (seconds < 3600) return rtf.format(-Math.floor(seconds / 60), 'minute');
  if (seconds < 86400) return rtf.format(-Math.floor(seconds / 3600), 'hour');
  return rtf.format(-Math.floor(seconds / 86400), 'day');
}

/** "Cloud", "Cloud Accurate", "Local · Standard", or the engine alone without a tier. */
export function engineLabel(engine: 'cloud' | 'local', tier: string | null | undefined, tx: Texts): string {
  if (!tier) return tk(tx, engine === 'cloud' ? 'voice.engine.cloud' : 'voice.engine.local');
  if (tier === 'cloud' || tier === 'cloud-accurate') return tk(tx, `tier.${tier}`);
  return `${tk(tx, 'voice.engine.local')} · ${tk(tx, `tier.${tier}`)}`;
}

/** "Auto", or the code in capitals. */
export function shortLanguage(code: string, tx: Texts): string {
  return code === 'auto' ? tk(tx, 'lang.auto') : code.toUpperCase();
}

/** The language's name in the interface language; a code without one in capitals. */
export function languageName(code: string, lang: string, capitalise = false): string {
  let name: string | undefined;
  try {
    const found = new Intl.DisplayNames([lang], { type: 'language', fallback: 'none' }).of(code);
    name = found && found !== code ? found : undefined;
  } catch {
    name = undefined;
  }
  if (!name) return code.toUpperCase();
  return capitalise ? name.charAt(0).toLocaleUpperCase(lang) + name.slice(1) : name;
}

const SIDE_MODIFIERS: Record<string, string> = {
  ControlLeft: 'Ctrl',
  ControlRight: 'Ctrl',
  AltLeft: 'Alt',
  AltRight: 'AltGr',
  ShiftLeft: 'Shift',
  ShiftRight: 'Shift',
  MetaLeft: 'Win',
  MetaRight: 'Win',
};
const MODIFIER_WORDS: Record<string, string> = {
  ctrl: 'Ctrl',
  control: 'Ctrl',
  alt: 'Alt',
  altgr: 'AltGr',
  shift: 'Shift',
  win: 'Win',
  meta: 'Win',
  super: 'Win',
};

function keyName(part: string, combination: boolean, tx: Texts): string {
  const own = (name: string) => Object.prototype.hasOwnProperty.call(SIDE_MODIFIERS, name);
  if (combination && own(part)) return SIDE_MODIFIERS[part];
  const word = MODIFIER_WORDS[part.toLowerCase()];
  if (word && Object.prototype.hasOwnProperty.call(MODIFIER_WORDS, part.toLowerCase())) return word;
  const named = tk(tx, `key.${part}`);
  if (named) return named;
  if (own(part)) return SIDE_MODIFIERS[part];
  let m = /^Key([A-Z])$/.exec(part);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(part);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(part);
  if (m) return `Num ${m[1]}`;
  if (/^[a-z]$/.test(part)) return part.toUpperCase();
  return part;
}

/** The shown names of a binding text's keys. */
export function bindingKeys(binding: string, tx: Texts): string[] {
  const parts = binding.split('+').filter((p) => p !== '');
  return parts.map((p) => keyName(p, parts.length > 1, tx));
}

/** For key caps: "Ctrl+Shift+Space". */
export function bindingCaps(binding: string, tx: Texts): string {
  return bindingKeys(binding, tx).join('+');
}

/** Inside sentences: "Ctrl + Shift + Space". */
export function bindingSentence(binding: string, tx: Texts): string {
  return bindingKeys(binding, tx).join(' + ');
}

export interface PlanLike {
  kind: string;
  active: boolean;
}

/** "No plan", "Pro", "Pro (inactive)", followed by " · 12 credits" when credits are known. */
export function planLabel(plan: PlanLike | null | undefined, credits: { available: number } | null | undefined, tx: Texts): string {
  let label: string;
  if (!plan || plan.kind === 'none') label = tk(tx, 'plan.none');
  else {
    const name = tk(tx, `plan.${plan.kind}`);
    label = plan.active ? name : tk(tx, 'plan.inactive', { plan: name });
  }
  if (credits) label += ` · ${tx.tn('credits.count', credits.available)}`;
  return label;
}

/** The runtime's speed against real time, with at most one decimal. */
export function realtimeFactorText(x: number, tx: Texts): string {
  const shown = new Intl.NumberFormat(tx.lang, { maximumFractionDigits: 1 }).format(x);
  return tk(tx, x >= 1 ? 'engines.runtime.faster' : 'engines.runtime.slower', { x: shown });
}

/** The progress text of a download: "42 %", or empty when the total is unknown. */
export function progressText(downloaded: number, total: number | null | undefined): string {
  if (!total || total <= 0) return '';
  return `${Math.floor((downloaded * 100) / total)} %`;
}
