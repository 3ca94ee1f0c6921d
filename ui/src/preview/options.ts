// The preview's scenario, read from the page address's query; unknown values are ignored.

import { DICTATION_LANGUAGES } from '../state/languages';

export interface PreviewOptions {
  theme?: 'dark' | 'light' | 'system';
  lang?: 'hu' | 'en';
  data: 'filled' | 'empty';
  status: 'ready' | 'recording' | 'processing' | 'error' | 'paused' | 'hookUnavailable';
  language?: string;
  engine?: 'cloud' | 'local';
  tiers: 'installed' | 'none';
  downloads: 'on' | 'off';
  account: 'signedout' | 'signedin' | 'offline' | 'unavailable' | 'noplan' | 'nocredits';
  signin: 'success' | 'fail' | 'timeout' | 'cancel';
  enhance: boolean;
  polishPending: boolean;
  latencyMs: number;
  /** The browser's next input ends a binding capture. */
  interactiveCapture: boolean;
}

export const DEFAULT_OPTIONS: PreviewOptions = {
  data: 'filled',
  status: 'ready',
  tiers: 'installed',
  downloads: 'on',
  account: 'signedout',
  signin: 'success',
  enhance: false,
  polishPending: false,
  latencyMs: 0,
  interactiveCapture: false,
};

function pick<T extends string>(value: string | null, allowed: readonly T[]): T | undefined {
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : undefined;
}

export function readOptions(query: string): PreviewOptions {
  const q = new URLSearchParams(query);
  const o: PreviewOptions = { ...DEFAULT_OPTIONS };
  o.theme = pick(q.get('theme'), ['dark', 'light', 'system'] as const);
  o.lang = pick(q.get('lang'), ['hu', 'en'] as const);
  o.data = pick(q.get('data'), ['filled', 'empty'] as const) ?? o.data;
  o.status = pick(q.get('status'), ['ready', 'recording', 'processing', 'error', 'paused', 'hookUnavailable'] as const) ?? o.status;
  o.language = pick(q.get('language'), ['auto', ...DICTATION_LANGUAGES] as const);
  o.engine = pick(q.get('engine'), ['cloud', 'local'] as const);
  o.tiers = pick(q.get('tiers'), ['installed', 'none'] as const) ?? o.tiers;
  o.downloads = pick(q.get('downloads'), ['on', 'off'] as const) ?? o.downloads;
  o.account = pick(q.get('account'), ['signedin', 'offline', 'unavailable', 'noplan', 'nocredits'] as const) ?? o.account;
  o.signin = pick(q.get('signin'), ['fail', 'timeout', 'cancel'] as const) ?? o.signin;
  o.enhance = q.get('enhance') === 'on';
  o.polishPending = q.get('polish') === 'pending';
  const latency = q.get('latency');
  if (latency !== null && /^\d{1,6}$/.test(latency)) o.latencyMs = Number(latency);
  return o;
}
