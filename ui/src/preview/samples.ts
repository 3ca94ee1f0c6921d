// Sample data of the preview back end.

import { DICTATION_LANGUAGES } from '../state/languages';
import type { Entry } from '../pages/dictionary/entries';

const EVERY = [...DICTATION_LANGUAGES];
const LIVE_LANGUAGES = EVERY.filter((code) => !['et', 'lt', 'lv', 'mt', 'sl'].includes(code));

export const LOCAL_TIERS = ['local-english', 'local-live', 'local-lite', 'local-standard', 'local-pro'] as const;

export const CATALOG = [
  { id: 'cloud', kind: 'cloud', sizeBytes: null, speedHint: 3, accuracyHint: 2, live: false, languages: EVERY, detectsLanguage: true, beta: false, requiresSignIn: true, usesCredits: true, minRamGb: null },
  { id: 'cloud-accurate', kind: 'cloud', sizeBytes: null, speedHint: 2, accuracyHint: 3, live: false, languages: EVERY, detectsLanguage: true, beta: false, requiresSignIn: true, usesCredits: true, minRamGb: null },
  { id: 'local-lite', kind: 'local', sizeBytes: 485_000_000, speedHint: 3, accuracyHint: 1, live: false, languages: EVERY, detectsLanguage: true, beta: false, requiresSignIn: false, usesCredits: false, minRamGb: 4 },
  { id: 'local-standard', kind: 'local', sizeBytes: 863_000_000, speedHint: 2, accuracyHint: 2, live: false, languages: EVERY, detectsLanguage: true, beta: false, requiresSignIn: false, usesCredits: false, minRamGb: 8 },
  { id: 'local-pro', kind: 'local', sizeBytes: 1_170_000_000, speedHint: 1, accuracyHint: 3, live: false, languages: EVERY, detectsLanguage: true, beta: false, requiresSignIn: false, usesCredits: false, minRamGb: 16 },
  { id: 'local-english', kind: 'local', sizeBytes: 541_000_000, speedHint: 3, accuracyHint: 3, live: true, languages: ['en'], detectsLanguage: false, beta: false, requiresSignIn: false, usesCredits: false, minRamGb: 4 },
  { id: 'local-live', kind: 'local', sizeBytes: 560_000_000, speedHint: 3, accuracyHint: 2, live: true, languages: LIVE_LANGUAGES, detectsLanguage: false, beta: true, requiresSignIn: false, usesCredits: false, minRamGb: 4 },
] as const;

export const REALTIME_FACTORS: Record<string, number> = {
  'local-english': 10,
  'local-live': 12,
  'local-lite': 8,
  'local-standard': 4.5,
  'local-pro': 4,
};

export const LIVE_TIERS = new Set(['local-english', 'local-live']);

export const SIZES: Record<string, number> = Object.fromEntries(
  CATALOG.filter((row) => row.sizeBytes !== null).map((row) => [row.id, row.sizeBytes as number]),
);

export const PARAGRAPH = {
  en: 'This is a preview of live dictation: the words appear while you are still speaking, and the last few may still change before the take is finished and delivered to the application you are typing in right now without any further action from you at all.',
  hu: 'Ez az élő diktálás előnézete: a szavak már beszéd közben megjelennek, az utolsó néhány még változhat, mielőtt a felvétel elkészül és bekerül abba az alkalmazásba, amelyben éppen most gépelsz, anélkül hogy bármit tenned kellene érte egyáltalán.',
};

export const SENTENCE = {
  en: 'The retried take reads well now.',
  hu: 'Az újrapróbált felvétel most már jól olvasható.',
};

export const POLISHED = 'Here is the polished version of your dictation, ready to send.';

export interface SampleTake {
  id: string;
  createdAt: string;
  status: 'recorded' | 'transcribing' | 'done' | 'failed';
  durationMs: number;
  words: number;
  text: string | null;
  originalText: string | null;
  errorCode: string | null;
  audioAvailable: boolean;
  engine: 'cloud' | 'local';
  tier: string | null;
  language: string;
  delivery: 'pasted' | 'copied' | 'notInserted' | null;
  polish: { state: 'pending' | 'applied' | 'skipped'; mode: 'cleanup' | 'prompt' | 'formal'; reason: string | null; creditsCharged: number | null } | null;
  attempts: number;
  polishAttempts: number;
}

const minutesAgo = (now: number, m: number) => new Date(now - m * 60_000).toISOString();

function take(id: number, now: number, minutes: number, rest: Partial<SampleTake>): SampleTake {
  return {
    id: `00000000-0000-4000-8000-${String(id).padStart(12, '0')}`,
    createdAt: minutesAgo(now, minutes),
    status: 'done',
    durationMs: 8200,
    words: 0,
    text: null,
    originalText: null,
    errorCode: null,
    audioAvailable: true,
    engine: 'local',
    tier: 'local-english',
    language: 'en',
    delivery: 'pasted',
    polish: null,
    attempts: 1,
    polishAttempts: 0,
    ...rest,
  };
}

function withWords(t: SampleTake): SampleTake {
  return { ...t, words: t.text ? t.text.split(/\s+/).filter(Boolean).length : 0 };
}

export function sampleTakes(now: number, polishPending: boolean): SampleTake[] {
  const takes = [
    take(1, now, 3, { text: 'Please send me the quarterly numbers before Friday.', delivery: 'pasted' }),
    take(2, now, 25, { text: 'Holnap reggel kilenckor kezdjük a megbeszélést.', language: 'hu', tier: 'local-standard', delivery: 'copied' }),
    take(3, now, 60 * 5, { text: POLISHED, originalText: 'uh so here is like the the draft of my dictation ready to send', polish: { state: 'applied', mode: 'cleanup', reason: null, creditsCharged: 1 }, polishAttempts: 1, engine: 'cloud', tier: 'cloud' }),
    take(4, now, 60 * 26, { text: 'Köszönöm a gyors választ, átnézem még ma.', language: 'hu', originalText: 'Köszönöm a gyors választ, átnézem még ma.', polish: { state: 'skipped', mode: 'formal', reason: 'timeout', creditsCharged: null }, polishAttempts: 1, delivery: 'notInserted' }),
    take(5, now, 60 * 30, { status: 'failed', errorCode: 'engine_unavailable', tier: null, delivery: null, attempts: 1 }),
    take(6, now, 60 * 50, { status: 'recorded', errorCode: 'model_not_installed', tier: null, delivery: null, attempts: 0, language: 'auto' }),
    take(7, now, 60 * 24 * 40, { status: 'failed', errorCode: 'interrupted', audioAvailable: false, tier: null, delivery: null }),
    take(8, now, 60 * 24 * 400, { text: 'An older note from last year.', delivery: 'copied', durationMs: 61_000 }),
  ].map(withWords);
  if (polishPending) {
    takes.unshift(withWords(take(9, now, 1, { text: 'Waiting for the polished text.', originalText: 'Waiting for the polished text.', polish: { state: 'pending', mode: 'prompt', reason: null, creditsCharged: null }, polishAttempts: 1 })));
  }
  return takes;
}

/** A dictionary entry as the program writes it. */
export type SampleEntry = Entry;

export function sampleEntries(now: number): SampleEntry[] {
  const entry = (n: number, rest: Partial<SampleEntry>): SampleEntry => ({
    id: `10000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
    kind: 'word',
    preferred: '',
    aliases: [],
    heard: null,
    category: null,
    language: 'any',
    active: true,
    deleted: false,
    revision: 1,
    createdAt: minutesAgo(now, 60 * 24 * (10 - n)),
    updatedAt: minutesAgo(now, 60 * (10 - n)),
    ...rest,
  });
  return [
    entry(1, { preferred: 'Quillora', aliases: ['quill ora', 'kvillóra'], category: 'Product' }),
    entry(2, { preferred: 'Tessiva', aliases: ['tesiva'], category: 'Product' }),
    entry(3, { preferred: 'Szentendre', language: 'hu', category: 'Places' }),
    entry(4, { preferred: 'Kubernetes', aliases: ['cube earnest'], active: false }),
    entry(5, { kind: 'correction', preferred: 'e-mail', heard: 'email' }),
    entry(6, { kind: 'correction', preferred: 'Ágnes', heard: 'agnes', language: 'hu' }),
    entry(7, { preferred: 'Old word', deleted: true }),
  ];
}

export const MICROPHONES = {
  devices: [
    { id: 'alsa_input.usb-studio', name: 'Studio USB Microphone', isDefault: true, kind: 'usb' },
    { id: 'alsa_input.pci-builtin', name: 'Built-in Microphone', isDefault: false, kind: 'builtin' },
    { id: 'bluez_input.headset', name: 'Wireless Headset', isDefault: false, kind: 'bluetooth' },
  ],
  defaultId: 'alsa_input.usb-studio',
  activeId: 'alsa_input.usb-studio',
};
