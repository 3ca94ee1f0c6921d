// The pages on the preview back end, seeded from the program's real payload
// samples (written by ql_payload_samples) where the samples cover a record.
import { act, cleanup, render } from '@testing-library/preact';
import { vi } from 'vitest';
import { installBridge } from '../../bridge/bridge';
import { App, callBootstrap } from '../../app/app';
import { PAGE_TABLE } from '../../app/page_table';
import { createPreview, type PreviewBackend } from '../../preview/backend';
import { DEFAULT_OPTIONS, type PreviewOptions } from '../../preview/options';
import { available, samples, type Sample } from '../../preview/tests/payload_samples';

export const SAMPLES_AVAILABLE = available;

/** A deep copy of one sample's payload. */
export function sample<T>(kind: Sample['kind'], name: string, which: string): T {
  const found = samples.find((s) => s.kind === kind && s.name === name && s.sample === which);
  if (!found) throw new Error(`no ${kind} sample ${name}/${which}`);
  return structuredClone(found.payload) as T;
}

let remove: (() => void) | null = null;
let backend: PreviewBackend | null = null;

export function stopPreview(): void {
  remove?.();
  remove = null;
  backend?.dispose();
  backend = null;
}

/**
 * Renders the application on the preview at `hash`; `seed` changes the
 * preview's records (from the samples) before the bootstrap is answered.
 */
export async function openPage(hash: string, options: Partial<PreviewOptions> = {}, seed?: (preview: PreviewBackend) => void): Promise<PreviewBackend> {
  stopPreview();
  window.location.hash = hash;
  backend = createPreview({ ...DEFAULT_OPTIONS, ...options });
  seed?.(backend);
  remove = installBridge(backend.transport);
  render(<App first={callBootstrap()} pages={PAGE_TABLE} />);
  await settle();
  return backend;
}

/** Lets the preview's answers and events land. */
export async function settle(rounds = 6): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      for (let j = 0; j < 10; j++) await Promise.resolve();
      if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
      else await new Promise((r) => setTimeout(r, 0));
    });
  }
}


/** Fake timers and a fixed wall clock for a page test; console warnings kept quiet. */
export function fakeClock(at = '2026-12-17T09:00:00.000Z'): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date(at));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
}

/** Unmounts, stops the preview and returns to real timers. */
export function endPage(): void {
  cleanup();
  stopPreview();
  vi.useRealTimers();
}
