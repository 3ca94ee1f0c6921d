// Opens a page of the main window in the real frame on the preview back end,
// with the bootstrap built from the program's own payload samples (written by
// ql_payload_samples before the suite runs under CTest).
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, beforeEach, vi } from 'vitest';
import { installBridge, type BridgeTransport } from '../../../bridge/bridge';
import { App, callBootstrap } from '../../../app/app';
import { PAGE_TABLE } from '../../../app/page_table';
import { createPreview, type PreviewBackend } from '../../../preview/backend';
import { DEFAULT_OPTIONS, type PreviewOptions } from '../../../preview/options';
import type { SampleTake } from '../../../preview/samples';
import type { Bootstrap } from '../../../state/types';

interface Sample {
  kind: 'event' | 'answer' | 'error';
  name: string;
  sample: string;
  payload: unknown;
}

const fromEnv = process.env.QL_PAYLOAD_SAMPLES;
const samplesFile = fromEnv ?? resolve(import.meta.dirname, '../../../../../build/ui/payload_samples.jsonl');
export const samplesAvailable = existsSync(samplesFile);
if (fromEnv && !samplesAvailable) throw new Error(`QL_PAYLOAD_SAMPLES names a missing file: ${fromEnv}`);
if (!samplesAvailable) console.warn(`No payload samples at ${samplesFile}: build and run ql_payload_samples (ctest -R ui.unit does)`);

const samples: Sample[] = samplesAvailable
  ? readFileSync(samplesFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line) as Sample)
  : [];

/** One of the program's payloads by kind, name and sample; a copy each time. */
export function sample<T>(kind: Sample['kind'], name: string, which: string): T {
  const found = samples.find((s) => s.kind === kind && s.name === name && s.sample === which);
  if (!found) throw new Error(`no ${kind} sample ${name}/${which}`);
  return structuredClone(found.payload) as T;
}

export interface BootChoice {
  status?: string;
  statusEvent?: boolean;
  account?: string;
  bindings?: string;
  stats?: string;
}

/** The program's bootstrap: status, statistics, settings, bindings, account and engines from the samples. */
export function sampleBootstrap(choice: BootChoice = {}): Bootstrap {
  return {
    info: { version: '0.4.1', channel: 'dev', osBuild: 'Linux', locale: 'en-US', dataDir: '/data', updatesAvailable: true, trayHost: true },
    status: sample(choice.statusEvent ? 'event' : 'answer', choice.statusEvent ? 'status-changed' : 'status_get', choice.status ?? 'ready'),
    stats: choice.stats === 'empty' ? sample('event', 'stats-changed', 'empty') : sample('answer', 'stats_get', 'filled'),
    settings: sample('answer', 'settings_get', 'defaults'),
    bindings: sample('answer', 'bindings_get', choice.bindings ?? 'filled'),
    account: sample('answer', 'account_get', choice.account ?? 'signedIn'),
    engines: sample('answer', 'engines_local_status', 'mixed'),
  };
}

export interface Opened {
  preview: PreviewBackend;
  boot: Bootstrap;
  /** Every command the page called, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Answers a command in place of the preview. */
  override: Map<string, (args: Record<string, unknown>) => unknown>;
}

/** Lets settled promises and zero-delay timers run (fake timers). */
export async function settle(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let remove: (() => void) | null = null;
let shown: PreviewBackend | null = null;

export function closePage(): void {
  remove?.();
  remove = null;
  shown?.dispose();
  shown = null;
}

/** Renders the application on `hash` and waits for the page. Needs fake timers. */
export async function openPage(hash: string, choice: BootChoice & { edit?: (boot: Bootstrap) => void } = {}, options: Partial<PreviewOptions> = {}): Promise<Opened> {
  const preview = createPreview({ ...DEFAULT_OPTIONS, ...options });
  shown = preview;
  const boot = samplesAvailable ? sampleBootstrap(choice) : ((await preview.transport.invoke('app_bootstrap', {})) as Bootstrap);
  choice.edit?.(boot);
  const calls: Opened['calls'] = [];
  const override = new Map<string, (args: Record<string, unknown>) => unknown>();
  const transport: BridgeTransport = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === 'app_bootstrap') return structuredClone(boot);
      const own = override.get(cmd);
      if (own) return own(args);
      return preview.transport.invoke(cmd, args);
    },
    listen: (event, handler) => preview.transport.listen(event, handler),
    unlisten: (event, id) => preview.transport.unlisten(event, id),
  };
  remove = installBridge(transport);
  window.location.hash = hash;
  render(<App first={callBootstrap()} pages={PAGE_TABLE} />);
  await settle();
  await settle();
  return { preview, boot, calls, override };
}

/** `n` takes, newest first, in the preview's store form. */
export function manyTakes(n: number, now = Date.now()): SampleTake[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(1000 + i).padStart(12, '0')}`,
    createdAt: new Date(now - i * 60_000).toISOString(),
    status: 'done',
    durationMs: 4000,
    words: 3,
    text: `Take number ${i}`,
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
  }));
}

/** Fake timers (also the clock and animation frames), quiet warnings, and the page closed after each test. */
export function usePageTests(): void {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    cleanup();
    closePage();
    vi.useRealTimers();
  });
}
