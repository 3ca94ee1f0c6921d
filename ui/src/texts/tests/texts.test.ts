import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { formatMediumDate } from '../../format/format';
import { createTextContext, fill, placeholders, TABLES, type TextKey } from '../texts';
import { EXPECTED_KEYS } from './expected_keys';

const expected = EXPECTED_KEYS.flatMap(([prefix, , parts]) => parts.split(', ').map((p) => `${prefix}.${p}`));
const languages = ['en', 'hu'] as const;

const PLURAL_PAIRS = [
  'credits.availableLabel', 'credits.count', 'dict.bulk.done', 'dict.selected', 'dict.test.matches',
  'engines.languages', 'history.results', 'history.total', 'take.words',
];

const PLACEHOLDER_NAMES = [
  'action', 'binding', 'credits', 'date', 'days', 'done', 'email', 'engine', 'h', 'language', 'm', 'max',
  'mode', 'n', 'name', 'pct', 'percent', 'plan', 'query', 'ram', 'reason', 's', 'shown', 'size', 'term',
  'tier', 'time', 'total', 'version', 'when', 'x',
];

// Rows whose wording is fixed in both languages.
const FIXED_ROWS: Array<[string, string, string]> = [
  ['app.loading', 'Starting Quillora…', 'A Quillora indul…'],
  ['common.retry', 'Try again', 'Újra'],
  ['nav.history', 'History', 'Előzmények'],
  ['titlebar.close', 'Close to tray', 'Bezárás a tálcára'],
  ['titlebar.quit', 'Quit Quillora', 'Kilépés a Quillorából'],
  ['status.ready', 'Ready to dictate', 'Kész a diktálásra'],
  ['status.hint.ready', 'Hold the key in any app, speak, then release.', 'Tartsd lenyomva a gombot bármely alkalmazásban, beszélj, engedd fel.'],
  ['status.binding', 'Dictation key: {binding}', 'Diktálás gombja: {binding}'],
  ['stats.wpm', '{n} wpm', '{n} szó/perc'],
  ['duration.hm', '{h}h {m}m', '{h} ó {m} p'],
  ['duration.m', '{m}m', '{m} p'],
  ['duration.s', '{s}s', '{s} mp'],
  ['take.today', 'Today', 'ma'],
  ['take.words.one', '{n} word', '{n} szó'],
  ['take.words.other', '{n} words', '{n} szó'],
  ['take.polish.skipped.prompt', 'Prompt skipped — {reason}', 'Prompt kimaradt — {reason}'],
  ['take.polish.short.timeout', 'took too long', 'túl sokáig tartott'],
  ['history.noResults.body', 'Nothing matches “{query}”. Accents are optional; try a shorter phrase.', 'Erre nincs egyezés: „{query}”. Ékezet nélkül is kereshetsz; próbálj rövidebb kifejezést.'],
  ['history.results.other', '{n} results', '{n} találat'],
  ['dict.purge.body', "Selected: {n}. The entries are removed for good; this can't be undone.", 'Kijelölve: {n}. A bejegyzések végleg törlődnek; nem vonható vissza.'],
  ['dict.test.matches.other', '{n} matches', '{n} egyezés'],
  ['binding.capturing', 'Press a key, mouse button or combo… (Esc to cancel)', 'Nyomj meg egy billentyűt, egérgombot vagy kombinációt… (Esc: mégse)'],
  ['binding.conflict.printableKey', 'You also type with this key. Use it anyway?', 'Ezzel a billentyűvel gépelni is szoktál. Mégis ezt választod?'],
  ['engines.progress', '{pct}% · {done} of {total}', '{pct}% · {done} / {total}'],
  ['engines.progress.paused', 'Paused · {pct}%', 'Szüneteltetve · {pct}%'],
  ['engines.runtime.faster', '≈ {x}× faster than real time', '≈ {x}× gyorsabb a valós időnél'],
  ['engines.languages.only', '{language} only', 'Csak {language}'],
  ['credits.count.other', '{n} credits', '{n} kredit'],
  ['credits.allowance.renews', '{credits}, renews {date}', '{credits}, megújul: {date}'],
  ['general.instructions.counter', '{n}/{max}', '{n}/{max}'],
  ['general.instructions.over', 'Up to 2,000 characters; remove {n}.', 'Legfeljebb 2000 karakter lehet; rövidíts {n} karakterrel.'],
  ['general.retention.confirmTitle', 'Keep for {days} days', 'Megőrzés: {days} nap'],
  ['theme.system.desc', 'Follows the desktop · now: {mode}', 'Követi az asztali környezetet · most: {mode}'],
  ['voice.minutes', '{n} min', '{n} perc'],
  ['voice.language.unsupported', '{language} ({tier}: not supported)', '{language} ({tier}: nem támogatott)'],
  ['plan.inactive', '{plan} (inactive)', '{plan} (inaktív)'],
  ['key.Mouse3', 'Middle mouse button', 'Középső egérgomb'],
  ['key.ControlRight', 'Right Ctrl', 'Jobb Ctrl'],
  ['leave.title', 'Discard unsaved instructions?', 'Elveted a nem mentett utasításokat?'],
  ['signIn.done.body', 'Signed in as {email}.', 'Bejelentkezve: {email}'],
  ['trouble.lastReason', 'last reason: {reason}', 'utolsó ok: {reason}'],
  ['lang.auto', 'Auto', 'Auto'],
  ['uiLanguage.hu', 'Magyar', 'Magyar'],
  ['uiLanguage.en', 'English', 'English'],
];

describe('text tables', () => {
  it('the expected list has 35 areas and 710 distinct keys, matching its own counts', () => {
    expect(EXPECTED_KEYS).toHaveLength(35);
    for (const [prefix, count, parts] of EXPECTED_KEYS) expect(parts.split(', '), prefix).toHaveLength(count);
    expect(new Set(expected).size).toBe(710);
  });

  it.each(languages)('%s holds exactly the listed keys', (lang) => {
    expect(Object.keys(TABLES[lang]).sort()).toEqual([...expected].sort());
  });

  it.each(languages)('%s: every text but the licence paragraph is non-empty and trimmed', (lang) => {
    for (const [key, text] of Object.entries(TABLES[lang])) {
      if (key === 'about.licence') continue;
      expect(text.length, key).toBeGreaterThan(0);
      expect(text, key).toBe(text.trim());
    }
  });

  it('placeholders are the same in both languages, and only known names', () => {
    for (const key of expected as TextKey[]) {
      const names = placeholders(TABLES.en[key]);
      expect(placeholders(TABLES.hu[key]), key).toEqual(names);
      for (const name of names) expect(PLACEHOLDER_NAMES, `${key}: {${name}}`).toContain(name);
    }
  });

  it('the plural keys are exactly the nine pairs, and Hungarian halves read the same', () => {
    const pluralKeys = expected.filter((k) => /\.(one|other)$/.test(k));
    const pairs = [...new Set(pluralKeys.map((k) => k.replace(/\.(one|other)$/, '')))].sort();
    expect(pairs).toEqual([...PLURAL_PAIRS].sort());
    for (const pair of PLURAL_PAIRS) {
      expect(expected).toContain(`${pair}.one`);
      expect(expected).toContain(`${pair}.other`);
      expect(TABLES.hu[`${pair}.one` as TextKey], pair).toBe(TABLES.hu[`${pair}.other` as TextKey]);
    }
  });

  it.each(FIXED_ROWS)('%s reads as given in both languages', (key, english, hungarian) => {
    expect(TABLES.en[key as TextKey]).toBe(english);
    expect(TABLES.hu[key as TextKey]).toBe(hungarian);
  });

  it('typography: one ellipsis character, no three dots, curly quotes, no thousands comma in Hungarian', () => {
    for (const lang of languages) {
      for (const [key, text] of Object.entries(TABLES[lang])) {
        expect(text, `${lang} ${key}`).not.toContain('...');
        expect(text, `${lang} ${key}`).not.toMatch(/"/);
        expect(text, `${lang} ${key}`).not.toMatch(/ - /);
      }
    }
    for (const [key, text] of Object.entries(TABLES.hu)) expect(text, key).not.toMatch(/\d,\d{3}/);
    expect(TABLES.hu['history.noResults.body']).toContain('„{query}”');
    // The sources write letters as they are, without needless escapes (\é).
    for (const lang of languages) expect(readFileSync(`${import.meta.dirname}/../${lang}.ts`, 'utf8'), lang).not.toMatch(/\\[^\x00-\x7f]/);
  });

  it('the maker and its site are named in the three site texts in both languages', () => {
    for (const key of ['signIn.step.browser', 'signIn.waiting.body', 'account.openFailed.body'] as TextKey[]) {
      const host = /[a-z0-9-]+\.[a-z]{2,}/;
      expect(TABLES.en[key]).toMatch(host);
      expect(TABLES.hu[key].match(host)?.[0]).toBe(TABLES.en[key].match(host)?.[0]);
    }
  });
});

describe('lookup', () => {
  it('fills the placeholders it has values for and keeps the others', () => {
    expect(fill('{a} and {b} and {a}', { a: 1 })).toBe('1 and {b} and 1');
    expect(fill('{n}/{max}')).toBe('{n}/{max}');
  });

  it('a value ending in a full stop takes the place of the full stop after it', () => {
    expect(fill('Until {date}.', { date: 'jan. 6.' })).toBe('Until jan. 6.');
    expect(fill('Until {date}. Then', { date: 'jan. 6.' })).toBe('Until jan. 6. Then');
    expect(fill('Until {date}.', { date: 'Jan 6' })).toBe('Until Jan 6.');
    expect(fill('{a}, {b}.', { a: 'x.', b: 'y' })).toBe('x., y.');
  });

  it('date sentences read with one full stop in both languages', () => {
    const date = (lang: 'en' | 'hu') => formatMediumDate('2027-01-06T10:00:00Z', lang);
    const cases: [lang: 'en' | 'hu', key: TextKey, expected: string][] = [
      ['hu', 'account.plan.validUntil', 'Érvényes eddig: 2027. jan. 6.'],
      ['hu', 'account.plan.ended', 'Lejárt: 2027. jan. 6. A Felhőhöz aktív Pro vagy Team előfizetés kell.'],
      ['hu', 'credits.allowance.renews', '500 kredit, megújul: 2027. jan. 6.'],
      ['en', 'account.plan.validUntil', 'Valid until Jan 6, 2027.'],
      ['en', 'account.plan.ended', 'Ended on Jan 6, 2027. Cloud needs an active Pro or Team plan.'],
    ];
    for (const [lang, key, text] of cases) expect(createTextContext(lang).t(key, { date: date(lang), credits: lang === 'hu' ? '500 kredit' : '500 credits' }), `${lang} ${key}`).toBe(text);
    // Every text of either table, filled with a value that ends in a full stop.
    for (const lang of languages) {
      for (const [key, text] of Object.entries(TABLES[lang])) {
        const values = Object.fromEntries(placeholders(text).map((name) => [name, 'jan. 6.']));
        expect(fill(text, values), `${lang} ${key}`).not.toMatch(/\.\.(?!\.)/);
      }
    }
  });

  it('plural choice: one for 1 in English, other for every other count; Hungarian same text', () => {
    const en = createTextContext('en');
    const hu = createTextContext('hu');
    expect(en.tn('take.words', 1)).toBe('1 word');
    expect(en.tn('take.words', 0)).toBe('0 words');
    expect(en.tn('take.words', 2)).toBe('2 words');
    expect(en.tn('take.words', 1.5)).toBe('1.5 words');
    expect(en.tn('take.words', 12345)).toBe('12,345 words');
    expect(hu.tn('take.words', 1)).toBe('1 szó');
    expect(hu.tn('take.words', 2)).toBe('2 szó');
  });

  it('a duration of 3900 s fills the hour-minute text in both languages', () => {
    expect(createTextContext('en').t('duration.hm', { h: 1, m: 5 })).toBe('1h 5m');
    expect(createTextContext('hu').t('duration.hm', { h: 1, m: 5 })).toBe('1 ó 5 p');
  });

  it('an unknown key reads as empty text', () => {
    expect(createTextContext('en').t('nope.nothing' as TextKey)).toBe('');
    expect(createTextContext('en').tn('nope', 2)).toBe('');
  });
});
