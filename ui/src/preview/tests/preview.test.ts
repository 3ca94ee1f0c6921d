import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreview, DELAYS, type PreviewBackend } from '../backend';
import { DEFAULT_OPTIONS, readOptions, type PreviewOptions } from '../options';

let backend: PreviewBackend;
let events: { event: string; payload: unknown }[];

async function open(options: Partial<PreviewOptions> = {}) {
  backend = createPreview({ ...DEFAULT_OPTIONS, ...options });
  events = [];
  for (const name of ['settings-changed', 'status-changed', 'engines-changed', 'takes-changed', 'stats-changed', 'auth-flow', 'account-changed', 'live-text', 'bindings-changed', 'binding-captured', 'update-checked', 'update-installing', 'update-progress']) {
    await backend.transport.listen(name, (m) => events.push({ event: m.event, payload: m.payload }));
  }
}
const call = (name: string, args: Record<string, unknown> = {}) => backend.transport.invoke(name, args);
const settle = () => vi.advanceTimersByTimeAsync(1);
const names = () => events.map((e) => e.event);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  backend?.dispose();
  vi.useRealTimers();
});

describe('options', () => {
  it('reads the known values and ignores the rest', () => {
    const o = readOptions('?status=recording&language=HU&account=unavailable&signin=timeout&downloads=off&latency=12&theme=pink&polish=pending&enhance=on&data=empty');
    expect(o).toMatchObject({ status: 'recording', language: undefined, account: 'unavailable', signin: 'timeout', downloads: 'off', latencyMs: 12, theme: undefined, polishPending: true, enhance: true, data: 'empty' });
    expect(readOptions('language=hu&latency=-5&status=sleeping')).toMatchObject({ language: 'hu', latencyMs: 0, status: 'ready' });
  });
});

describe('bridge', () => {
  it('records calls, answers copies, refuses unknown names and delivers events on a later turn', async () => {
    await open();
    await expect(call('nope')).rejects.toEqual({ code: 'unsupported', message: 'Mock has no command nope' });
    await expect(call('toString')).rejects.toMatchObject({ code: 'unsupported' });
    const answer = (await call('settings_get')) as { revision: number };
    answer.revision = 99;
    expect(backend.settings.revision).toBe(0);
    const saving = call('settings_update', { patch: { voice: { engine: 'cloud' } }, expectedRevision: 0 });
    expect(events).toEqual([]);
    await saving;
    await settle();
    expect(names()).toEqual(['settings-changed', 'status-changed']);
    expect(backend.calls.map((c) => c.name)).toEqual(['nope', 'toString', 'settings_get', 'settings_update']);
  });

  it('unlistened handlers get nothing more', async () => {
    await open();
    const got: unknown[] = [];
    const id = await backend.transport.listen('stats-changed', (m) => got.push(m.payload));
    await backend.transport.unlisten('stats-changed', id);
    backend.emit('stats-changed', {});
    await settle();
    expect(got).toEqual([]);
  });
});

describe('settings', () => {
  it('refuses a stale revision and bad values, then saves with the revision one higher', async () => {
    await open();
    await expect(call('settings_update', { patch: {}, expectedRevision: 3 })).rejects.toMatchObject({ code: 'conflict' });
    await expect(call('settings_update', { patch: { polish: { customInstructions: 'a'.repeat(2001) } }, expectedRevision: 0 })).rejects.toMatchObject({ code: 'invalid_argument' });
    await expect(call('settings_update', { patch: { polish: { customInstructions: 'bell\u0007' } }, expectedRevision: 0 })).rejects.toMatchObject({ code: 'invalid_argument' });
    await expect(call('settings_update', { patch: { microphone: { gainPercent: 301 } }, expectedRevision: 0 })).rejects.toMatchObject({ code: 'invalid_argument' });
    const saved = (await call('settings_update', { patch: { polish: { customInstructions: 'line\n\ttab' } }, expectedRevision: 0 })) as { revision: number; settings: { revision: number } };
    expect(saved.revision).toBe(1);
    expect(saved.settings.revision).toBe(1);
  });

  it('a new stored local tier becomes the engines’ default', async () => {
    await open();
    await call('settings_update', { patch: { voice: { localTier: 'local-lite' } }, expectedRevision: 0 });
    await settle();
    expect(names()).toEqual(['settings-changed', 'engines-changed', 'status-changed']);
    expect(backend.engines.tiers.find((t) => t.isDefault)?.tierId).toBe('local-lite');
    expect(backend.engines.rev).toBe(2);
  });
});

describe('takes', () => {
  it('pages by offset, searches without accents and case', async () => {
    await open();
    const first = (await call('takes_list', { limit: 3 })) as { items: unknown[]; nextCursor: string | null; total: number };
    expect(first.items).toHaveLength(3);
    expect(first.nextCursor).toBe('3');
    const last = (await call('takes_list', { limit: 50, cursor: '6' })) as { items: unknown[]; nextCursor: string | null };
    expect(last.items).toHaveLength(first.total - 6);
    expect(last.nextCursor).toBeNull();
    const found = (await call('takes_list', { query: 'KOSZONOM' })) as { total: number };
    expect(found.total).toBe(1);
  });

  it('a retry transcribes after its delay and updates the statistics', async () => {
    await open();
    const failed = backend.takes.find((t) => t.status === 'failed' && t.audioAvailable)!;
    const words = backend.stats.words;
    await expect(call('takes_retry', { id: failed.id, tier: null })).resolves.toEqual({ attemptNo: 2, tierSubstituted: false });
    await expect(call('takes_retry', { id: failed.id, tier: null })).resolves.toEqual({ attemptNo: 2, tierSubstituted: false });
    await vi.advanceTimersByTimeAsync(DELAYS.retry);
    await settle();
    expect(failed.status).toBe('done');
    expect(backend.stats.words).toBeGreaterThan(words);
    expect(names()).toEqual(['takes-changed', 'takes-changed', 'stats-changed']);
    const gone = backend.takes.find((t) => !t.audioAvailable)!;
    await expect(call('takes_retry', { id: gone.id, tier: null })).rejects.toMatchObject({ code: 'audio_missing' });
    await expect(call('takes_retry', { id: 'nope', tier: null })).rejects.toMatchObject({ code: 'not_found' });
  });

  it('delete skips takes still being processed; copy works without an original', async () => {
    await open({ polishPending: true });
    const ids = backend.takes.slice(0, 3).map((t) => t.id);
    await expect(call('takes_delete', { ids })).resolves.toEqual({ deleted: 2, skippedActive: 1 });
    expect(backend.takes.some((t) => t.id === ids[0])).toBe(true);
    const plain = backend.takes.find((t) => t.originalText === null)!;
    await expect(call('takes_copy', { id: plain.id, variant: 'original' })).resolves.toBeNull();
    await expect(call('takes_copy', { id: 'nope', variant: 'final' })).rejects.toMatchObject({ code: 'not_found' });
  });

  it('twenty presets, two recommended', async () => {
    await open();
    const presets = (await call('bindings_presets')) as { id: string; input: string; recommended: boolean }[];
    expect(presets).toHaveLength(20);
    expect(presets.filter((p) => p.recommended).map((p) => p.id)).toEqual(['mouse5', 'controlRight']);
    expect(presets.at(-1)).toEqual({ id: 'ctrlAltSpace', input: 'Ctrl+Alt+Space', recommended: false });
  });
});

describe('account', () => {
  it.each([
    ['success', 'completed', null],
    ['fail', 'failed', 'exchange_refused'],
    ['timeout', 'timedOut', null],
    ['cancel', 'cancelled', 'denied_in_browser'],
  ] as const)('sign-in %s ends as %s after 2 s', async (signin, state, errorCode) => {
    await open({ signin });
    const { flowId } = (await call('account_sign_in_begin')) as { flowId: string };
    await expect(call('account_sign_in_begin')).resolves.toMatchObject({ flowId });
    await vi.advanceTimersByTimeAsync(DELAYS.signIn);
    await settle();
    const flows = events.filter((e) => e.event === 'auth-flow').map((e) => e.payload);
    expect(flows).toEqual([{ flowId, state: 'waiting', errorCode: null }, { flowId, state, errorCode }]);
    expect(backend.account.signedIn).toBe(state === 'completed');
  });

  it('unavailable and signed-in accounts refuse to start', async () => {
    await open({ account: 'unavailable' });
    await expect(call('account_sign_in_begin')).rejects.toMatchObject({ code: 'unsupported' });
    backend.dispose();
    await open({ account: 'signedin' });
    await expect(call('account_sign_in_begin')).rejects.toMatchObject({ code: 'conflict' });
  });
});

describe('engines', () => {
  it('downloads off: no download, and an uninstalled default is refused', async () => {
    await open({ downloads: 'off' });
    await expect(call('engines_local_download', { tierId: 'local-pro' })).rejects.toMatchObject({ code: 'unsupported' });
    await expect(call('engines_local_control', { tierId: 'local-pro', action: 'setDefault' })).rejects.toMatchObject({ code: 'model_not_installed' });
    await expect(call('engines_local_control', { tierId: 'local-nope', action: 'pause' })).rejects.toMatchObject({ code: 'not_found' });
  });

  it('control steps raise the revision and announce it', async () => {
    await open();
    await call('engines_local_download', { tierId: 'local-pro' });
    await call('engines_local_control', { tierId: 'local-pro', action: 'pause' });
    expect(backend.engines.rev).toBe(3);
    expect(backend.engines.tiers.find((t) => t.tierId === 'local-pro')?.state).toBe('paused');
    await call('engines_local_runtime_action', { action: 'unload' });
    // The engine program is still there: only the model left memory.
    expect(backend.engines.runtime).toMatchObject({ available: true, device: null, realtimeFactor: null });
  });
});

describe('live text and capture', () => {
  it('reveals one word per tick while recording on a live tier', async () => {
    await open({ status: 'recording', language: 'hu' });
    await call('settings_update', { patch: { voice: { localTier: 'local-english' } }, expectedRevision: 0 });
    events = [];
    await vi.advanceTimersByTimeAsync(DELAYS.live * 2);
    await settle();
    const live = events.filter((e) => e.event === 'live-text').map((e) => e.payload as { committed: string; tentative: string });
    expect(live).toHaveLength(2);
    expect(live[1].committed.split(' ').length + 3).toBe(32);
    expect(live[1].tentative.split(' ')).toHaveLength(3);
  });

  it('a new capture cancels the running one; recording refuses', async () => {
    await open();
    const a = (await call('bindings_capture_begin', { action: 'pushToTalk' })) as { captureId: number };
    const b = (await call('bindings_capture_begin', { action: 'pushToTalk' })) as { captureId: number };
    expect(b.captureId).toBe(a.captureId + 1);
    await settle();
    expect(events.filter((e) => e.event === 'binding-captured').map((e) => e.payload)).toEqual([{ captureId: a.captureId, action: 'pushToTalk', input: null, cancelled: true }]);
    backend.dispose();
    await open({ status: 'recording' });
    await expect(call('bindings_capture_begin', { action: 'pushToTalk' })).rejects.toMatchObject({ code: 'busy' });
  });

  it('binding checks', async () => {
    await open();
    await expect(call('bindings_check', { action: 'pushToTalk', input: 'Mouse4' })).resolves.toEqual([{ severity: 'block', kind: 'sameAsOtherSlot', otherAction: 'pushToTalkAlternate' }]);
    await expect(call('bindings_check', { action: 'showWidget', input: 'ControlLeft+ShiftRight+Space' })).resolves.toEqual([]);
    await expect(call('bindings_check', { action: 'toggleRecording', input: 'ControlLeft+ShiftRight+Space' })).resolves.toMatchObject([{ kind: 'sameAsOtherSlot' }]);
    await expect(call('bindings_set', { action: 'toggleRecording', input: 'KeyA', acceptWarnings: false })).rejects.toMatchObject({ code: 'conflict', details: { conflicts: [{ kind: 'printableKey' }] } });
    await call('bindings_set', { action: 'pushToTalk', input: 'F20', acceptWarnings: false });
    expect(backend.status.pushToTalk).toBe('F20');
  });
});

describe('dictionary', () => {
  it('applies active spoken forms, longest first, only at word edges', async () => {
    await open();
    const result = (await call('dictionary_test', { text: 'Try quill ora and tesiva, not tesivas; my email.' })) as { output: string; matches: { start: number; end: number }[] };
    expect(result.output).toBe('Try Quillora and Tessiva, not tesivas; my e-mail.');
    expect(result.matches.map((m) => result.output.slice(m.start, m.end))).toEqual(['Quillora', 'Tessiva', 'e-mail']);
  });
});
