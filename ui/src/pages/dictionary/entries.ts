// Dictionary entries as the page handles them: their records, names, the
// trash's merged order, spoken forms, test highlights and new identifiers.
import { useRef } from 'preact/hooks';

export const QUERY_DELAY_MS = 200;

export interface Entry {
  id: string;
  kind: 'word' | 'correction';
  preferred: string;
  aliases: string[];
  heard: string | null;
  category: string | null;
  language: 'any' | 'hu' | 'en';
  active: boolean;
  deleted: boolean;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

export interface Counts {
  words: number;
  corrections: number;
  review: number;
  deleted: number;
}

export interface Match {
  start: number;
  end: number;
  entryId: string;
  kind: string;
}

export type Tab = 'words' | 'corrections' | 'review' | 'deleted';
export type ListTab = Exclude<Tab, 'review'>;
export type Filter = 'all' | 'active' | 'inactive';
export type Sort = 'alpha' | 'updated' | 'created';
export type BulkOp = 'activate' | 'deactivate' | 'delete' | 'restore' | 'purge';

export function shownName(entry: Pick<Entry, 'kind' | 'heard' | 'preferred'>): string {
  return entry.kind === 'correction' && entry.heard ? `${entry.heard} → ${entry.preferred}` : entry.preferred;
}

const collator = new Intl.Collator('hu');

/** The trash of both kinds as one list: Hungarian collation, or newest change or addition first. */
export function mergeTrash(words: Entry[], corrections: Entry[], sort: Sort): Entry[] {
  const all = [...words, ...corrections];
  if (sort === 'alpha') return all.sort((a, b) => collator.compare(a.preferred, b.preferred));
  const key = sort === 'created' ? 'createdAt' : 'updatedAt';
  return all.sort((a, b) => (a[key] < b[key] ? 1 : a[key] > b[key] ? -1 : 0));
}

/** Spoken forms: split at commas, trimmed, blanks and repeats dropped, first typed order kept. */
export function spokenForms(text: string): string[] {
  const seen = new Set<string>();
  for (const part of text.split(',')) {
    const form = part.trim();
    if (form !== '') seen.add(form);
  }
  return [...seen];
}

export type Segment = { text: string; match?: Match };

/**
 * The output cut into plain and highlighted parts. Offsets count UTF-16 code
 * units, as JavaScript strings do; a match that overlaps the one before, ends
 * beyond the text or is empty is skipped.
 */
export function highlightSegments(output: string, matches: Match[]): Segment[] {
  const parts: Segment[] = [];
  let at = 0;
  for (const m of [...matches].sort((a, b) => a.start - b.start)) {
    if (m.start < at || m.end > output.length || m.end <= m.start || m.start < 0) continue;
    if (m.start > at) parts.push({ text: output.slice(at, m.start) });
    parts.push({ text: output.slice(m.start, m.end), match: m });
    at = m.end;
  }
  if (at < output.length) parts.push({ text: output.slice(at) });
  return parts;
}

/** A random UUID version 4; pages served outside a secure context lack `randomUUID`. */
export function newEntryId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** Numbers the loads of a list, so that only the newest answer is applied. */
export function useNumbered() {
  const no = useRef(0);
  return { next: () => ++no.current, current: () => no.current };
}
