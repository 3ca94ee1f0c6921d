// The preview back end against the program's real payloads (written by
// ql_payload_samples before this suite runs under CTest): same keys, JSON
// types, nullability, enumeration values, error codes and details keys.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IPC_ERROR_CODES } from '../../bridge/bridge';
import { ClientState } from '../../state/client_state';
import { ScriptedDeps } from '../../state/tests/fixtures';
import type { Bootstrap } from '../../state/types';
import { createPreview, DELAYS, type PreviewBackend } from '../backend';
import { DEFAULT_OPTIONS, type PreviewOptions } from '../options';
import { available, samples, samplesFile, type Sample } from './payload_samples';

if (!available) console.warn(`No payload samples at ${samplesFile}: build and run ql_payload_samples (ctest -R ui.unit does)`);

const of = (kind: Sample['kind'], name: string) => samples.filter((s) => s.kind === kind && s.name === name).map((s) => s.payload);

/**
 * Deliberate differences between the preview and the program, by payload
 * path ("<name>:<path>"); everything else the samples show must match. None
 * is needed today. Outside the samples the preview keeps on purpose: a
 * numeric offset as the takes cursor, "flow-N" sign-in flow ids, its own
 * message texts, fixed delays in place of real work, and no storage errors.
 */
const DELIBERATE: Record<string, string> = {};

type JsonType = 'null' | 'string' | 'number' | 'boolean' | 'object' | 'array';
const typeOf = (v: unknown): JsonType => (v === null ? 'null' : Array.isArray(v) ? 'array' : (typeof v as JsonType));

interface Shape {
  types: Map<string, Set<JsonType>>;
  keys: Map<string, Set<string>>;
  strings: Map<string, Set<string>>;
}

function shapeOf(values: unknown[]): Shape {
  const shape: Shape = { types: new Map(), keys: new Map(), strings: new Map() };
  const add = <T>(map: Map<string, Set<T>>, path: string, item: T) => {
    if (!map.has(path)) map.set(path, new Set());
    map.get(path)!.add(item);
  };
  const walk = (v: unknown, path: string) => {
    add(shape.types, path, typeOf(v));
    if (typeof v === 'string') add(shape.strings, path, v);
    if (Array.isArray(v)) v.forEach((item) => walk(item, `${path}[]`));
    else if (typeOf(v) === 'object') {
      const keys = Object.keys(v as object);
      if (!shape.keys.has(path)) shape.keys.set(path, new Set(keys));
      // Key lists must be the same in every sample of one path.
      else expect([...shape.keys.get(path)!].sort(), `keys of ${path}`).toEqual([...keys].sort());
      for (const key of keys) walk((v as Record<string, unknown>)[key], `${path}.${key}`);
    }
  };
  values.forEach((v) => walk(v, '$'));
  return shape;
}

/** Paths whose texts are enumerations: the preview may only use values the program sends. */
const ENUM_PATH = /\.(state|engine|localTier|reason|page|section|action|kind|cloudAccess|accountType|tierId|device|gpu|errorCode|code|channel|uiLanguage|theme|reduceMotion|mode|visibility|size|recordingView|warmPolicy|pauseOtherAudio|historyRetention|cloudTier|start)$/;

/** Compares the preview's values of one payload with the program's, path by path. */
function expectSameShape(name: string, preview: unknown[], program: unknown[], enums: Record<string, readonly string[]> = {}) {
  expect(program.length, `program samples of ${name}`).toBeGreaterThan(0);
  expect(preview.length, `preview values of ${name}`).toBeGreaterThan(0);
  const want = shapeOf(program);
  const got = shapeOf(preview);
  for (const [path, keys] of got.keys) {
    const programKeys = want.keys.get(path);
    if (!programKeys || DELIBERATE[`${name}:${path}`]) continue;
    expect([...keys].sort(), `${name}: keys of ${path}`).toEqual([...programKeys].sort());
  }
  for (const [path, types] of got.types) {
    const programTypes = want.types.get(path);
    if (DELIBERATE[`${name}:${path}`]) continue;
    expect(programTypes, `${name}: the program has no ${path}`).toBeDefined();
    // An array the program only ever sent empty says nothing of its items.
    for (const t of types) expect([...programTypes!], `${name}: JSON type of ${path}`).toContain(t);
  }
  for (const [path, values] of got.strings) {
    if (!ENUM_PATH.test(path) || DELIBERATE[`${name}:${path}`]) continue;
    const allowed = new Set([...(want.strings.get(path) ?? []), ...(enums[path] ?? [])]);
    for (const v of values) expect([...allowed], `${name}: value of ${path}`).toContain(v);
  }
}

// The enumerations in full where one sample set cannot show every value.
const TIER_STATES = ['installed', 'notInstalled', 'queued', 'downloading', 'paused', 'verifying', 'failed'];
const TIERS = ['local-english', 'local-live', 'local-lite', 'local-standard', 'local-pro'];
const STATUS_ENUMS = { '$.localTier': TIERS, '$.engine': ['cloud', 'local'], '$.errorCode': IPC_ERROR_CODES };
const ENGINES_ENUMS = { '$.tiers[].state': TIER_STATES, '$.tiers[].errorCode': IPC_ERROR_CODES, '$.runtime.errorCode': IPC_ERROR_CODES };
const ACCOUNT_ENUMS = {
  '$.plan.kind': ['pro', 'team', 'trial', 'free', 'none'],
  '$.credits.accountType': ['team', 'personal'],
  '$.cloudAccess': ['allowed', 'signInRequired', 'planRequired', 'insufficientCredits'],
};
const SETTINGS_ENUMS = {
  '$.settings.voice.engine': ['cloud', 'local'],
  '$.settings.voice.localTier': TIERS,
  '$.settings.appearance.uiLanguage': ['en', 'hu'],
  '$.settings.appearance.theme': ['dark', 'light', 'system'],
};

// What the preview sends and answers over a run through its scenarios.
interface Recorded {
  events: Map<string, unknown[]>;
  answers: Map<string, unknown[]>;
  errors: { name: string; error: { code: string; message: string; details?: Record<string, unknown> } }[];
}

const EVENT_NAMES = [...new Set(samples.filter((s) => s.kind === 'event').map((s) => s.name))];

async function record(run: (call: (name: string, args?: Record<string, unknown>) => Promise<unknown>, backend: PreviewBackend) => Promise<void>, options: Partial<PreviewOptions>, into: Recorded) {
  const backend = createPreview({ ...DEFAULT_OPTIONS, ...options });
  for (const name of EVENT_NAMES) {
    await backend.transport.listen(name, (m) => {
      if (!into.events.has(name)) into.events.set(name, []);
      into.events.get(name)!.push(m.payload);
    });
  }
  const call = async (name: string, args: Record<string, unknown> = {}) => {
    try {
      const answer = await backend.transport.invoke(name, args);
      if (!into.answers.has(name)) into.answers.set(name, []);
      into.answers.get(name)!.push(answer);
      return answer;
    } catch (error) {
      into.errors.push({ name, error: error as Recorded['errors'][number]['error'] });
      return undefined;
    }
  };
  await run(call, backend);
  await vi.advanceTimersByTimeAsync(DELAYS.signIn + DELAYS.retry + DELAYS.polish);
  backend.dispose();
}

async function recordAll(): Promise<Recorded> {
  const out: Recorded = { events: new Map(), answers: new Map(), errors: [] };
  const scenario = async (call: (name: string, args?: Record<string, unknown>) => Promise<unknown>, backend: PreviewBackend) => {
    for (const name of ['status_get', 'stats_get', 'settings_get', 'bindings_get', 'account_get', 'engines_local_status', 'diag_hook_reinstall']) await call(name);
    const boot = (await call('app_bootstrap')) as Record<string, unknown>;
    for (const [part, name] of [['status', 'status_get'], ['stats', 'stats_get'], ['settings', 'settings_get'], ['bindings', 'bindings_get'], ['account', 'account_get'], ['engines', 'engines_local_status']]) {
      out.answers.get(name)!.push(boot[part]);
    }
    await call('takes_retry', { id: backend.takes.find((t) => t.status === 'failed' && t.audioAvailable)?.id, tier: null });
    await vi.advanceTimersByTimeAsync(DELAYS.retry);
    await call('settings_update', { patch: { voice: { localTier: 'local-lite' } }, expectedRevision: backend.settings.revision });
    await call('settings_update', { patch: { voice: { engine: 'cloud' } }, expectedRevision: backend.settings.revision });
    await call('settings_update', { patch: {}, expectedRevision: 77 });
    await call('settings_update', { patch: { microphone: { gainPercent: 500 } }, expectedRevision: backend.settings.revision });
    await call('settings_update', { patch: { polish: { customInstructions: 'x'.repeat(2001) } }, expectedRevision: backend.settings.revision });
    await call('engines_local_download', { tierId: 'local-pro' });
    await call('engines_local_control', { tierId: 'local-pro', action: 'pause' });
    await call('engines_local_runtime_action', { action: 'unload' });
    await call('engines_local_runtime_action', { action: 'reload' });
    await call('bindings_set_paused', { paused: true });
    await call('bindings_set', { action: 'toggleRecording', input: null, acceptWarnings: false });
    await call('bindings_capture_begin', { action: 'pushToTalk' });
    await call('bindings_capture_cancel', { captureId: 1 });
    await call('takes_delete', { ids: [] });
    await call('account_sign_in_begin');
    await call('account_sign_out');
  };
  await record(scenario, {}, out);
  await record(scenario, { account: 'signedin', status: 'recording', language: 'en', data: 'empty' }, out);
  await record(async (call) => {
    await call('account_sign_in_begin');
  }, { signin: 'fail' }, out);
  await record(async (call) => {
    await call('account_sign_in_begin');
  }, { signin: 'cancel' }, out);
  await record(async (call, backend) => {
    await call('settings_update', { patch: { voice: { localTier: 'local-english', language: 'hu' } }, expectedRevision: 0 });
    backend.status = { ...backend.status, state: 'recording' };
    await vi.advanceTimersByTimeAsync(DELAYS.live * 3);
  }, { status: 'recording' }, out);
  return out;
}

describe.skipIf(!available)('the preview against the program’s payloads', () => {
  let recorded: Recorded;
  beforeEach(async () => {
    vi.useFakeTimers();
    recorded ??= await recordAll();
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['status-changed', STATUS_ENUMS],
    ['stats-changed', {}],
    ['bindings-changed', {}],
    ['engines-changed', ENGINES_ENUMS],
    ['account-changed', ACCOUNT_ENUMS],
    ['auth-flow', {}],
    ['settings-changed', SETTINGS_ENUMS],
    ['takes-changed', {}],
    ['live-text', {}],
    ['binding-captured', {}],
  ])('event %s', (name, enums) => {
    expectSameShape(name, recorded.events.get(name) ?? [], of('event', name), enums);
  });

  it.each([
    ['status_get', STATUS_ENUMS],
    ['stats_get', {}],
    ['settings_get', SETTINGS_ENUMS],
    ['settings_update', SETTINGS_ENUMS],
    ['bindings_get', {}],
    ['account_get', ACCOUNT_ENUMS],
    ['engines_local_status', ENGINES_ENUMS],
    ['diag_hook_reinstall', {}],
    ['engines_local_runtime_action', { '$.errorCode': IPC_ERROR_CODES }],
  ])('answer %s', (name, enums) => {
    expectSameShape(name, recorded.answers.get(name) ?? [], of('answer', name), enums);
  });

  it('every preview refusal has a known code and the record shape', () => {
    expect(recorded.errors.length).toBeGreaterThan(0);
    for (const { name, error } of recorded.errors) {
      expect(IPC_ERROR_CODES, `${name}: ${error.code}`).toContain(error.code);
      expect(Object.keys(error).sort(), name).toEqual(error.details ? ['code', 'details', 'message'] : ['code', 'message']);
    }
    for (const s of samples.filter((x) => x.kind === 'error')) {
      expect(IPC_ERROR_CODES).toContain((s.payload as { code: string }).code);
    }
  });

  it('settings refusals carry the program’s codes and details keys', () => {
    const program = of('error', 'settings_update') as { code: string; details?: object }[];
    const preview = recorded.errors.filter((e) => e.name === 'settings_update').map((e) => e.error);
    const signature = (e: { code: string; details?: object }) => `${e.code}:${Object.keys(e.details ?? {}).sort().join(',')}`;
    expect(preview.length).toBeGreaterThanOrEqual(3);
    for (const e of preview) expect(program.map(signature)).toContain(signature(e));
    // A refused field names the same path as the program does.
    const fields = (list: { details?: object }[]) => list.map((e) => (e.details as { field?: string } | undefined)?.field).filter(Boolean);
    for (const field of fields(preview)) expect(fields(program)).toContain(field);
  });
});

describe.skipIf(!available)('the client state on the program’s payloads', () => {
  const one = (kind: Sample['kind'], name: string, sample: string) => samples.find((s) => s.kind === kind && s.name === name && s.sample === sample)!.payload;

  function seeded(): { client: ClientState; deps: ScriptedDeps } {
    const boot: Bootstrap = {
      info: { version: '0.4.1', channel: 'dev', osBuild: 'Linux', locale: 'en-US', dataDir: '/data', updatesAvailable: true, trayHost: true },
      status: of('answer', 'status_get')[0] as Bootstrap['status'],
      stats: of('answer', 'stats_get')[0] as Bootstrap['stats'],
      settings: of('answer', 'settings_get')[0] as Bootstrap['settings'],
      bindings: of('answer', 'bindings_get')[0] as Bootstrap['bindings'],
      account: { ...(one('event', 'account-changed', 'signedOut') as Bootstrap['account']), rev: 1 },
      engines: of('answer', 'engines_local_status')[0] as Bootstrap['engines'],
    };
    const deps = new ScriptedDeps();
    return { client: new ClientState(boot, deps), deps };
  }

  it('takes the events in the program’s forms', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { client, deps } = seeded();
    const downloading = client.engines.tiers.find((t) => t.state === 'downloading')!;
    client.handlers['engines-local-progress']({ tierId: downloading.tierId, bytesDone: 2000, bytesTotal: downloading.bytesTotal, bytesPerSec: 1 } as never);
    expect(client.engines.tiers.find((t) => t.tierId === downloading.tierId)!.bytesDone).toBe(2000);
    const failed = client.engines.tiers.find((t) => t.state === 'failed')!;
    client.handlers['engines-local-progress']({ tierId: failed.tierId, bytesDone: 7, bytesTotal: 9 } as never);
    expect(client.engines.tiers.find((t) => t.tierId === failed.tierId)!.bytesDone).toBe(failed.bytesDone);

    const moving = one('event', 'engines-changed', 'moving') as Bootstrap['engines'];
    client.handlers['engines-changed']({ ...moving, rev: client.engines.rev - 1 } as never);
    expect(client.engines.runtime.device).toBe('cpu');
    client.handlers['engines-changed'](moving as never);
    expect(client.engines.runtime.device).toBe('gpu');

    client.handlers['status-changed'](one('event', 'status-changed', 'recording') as never);
    expect(client.status.elapsedMs).toBe(12400);
    client.handlers['bindings-changed'](one('event', 'bindings-changed', 'empty') as never);
    expect(client.bindings.slots.every((s) => s.input === null)).toBe(true);

    client.handlers['settings-changed'](one('event', 'settings-changed', 'defaults') as never);
    const saved = one('answer', 'settings_update', 'saved') as Bootstrap['settings'];
    client.handlers['settings-changed'](saved as never);
    expect(client.confirmed.revision).toBe(saved.revision);
    expect((client.settings.voice as { engine: string }).engine).toBe('cloud');

    client.handlers.navigate(one('event', 'navigate', 'voice') as never);
    client.handlers.navigate(one('event', 'navigate', 'home') as never);
    expect(deps.navigated).toEqual(['#/settings/voice', '#/home']);

    // A sign-in in the program's flow records.
    const waiting = one('event', 'auth-flow', 'waiting') as { flowId: string; state: 'waiting'; errorCode: null };
    await client.onAuthFlow(waiting);
    expect(client.signIn).toEqual({ kind: 'waiting', flowId: waiting.flowId });
    const done = client.onAuthFlow(one('event', 'auth-flow', 'completed') as never);
    await Promise.resolve();
    deps.take('account_get').resolve(one('answer', 'account_get', 'signedIn'));
    await done;
    expect(client.account.signedIn).toBe(true);
    expect(deps.toasts.at(-1)).toMatchObject({ tone: 'success', body: expect.stringContaining('anna@example.com') });
    client.applyAccount({ ...(one('event', 'account-changed', 'signedOut') as Bootstrap['account']), rev: 0 });
    expect(client.account.signedIn).toBe(true);
  });

  it('a program refusal of a settings update reverts the view', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { client, deps } = seeded();
    const refusal = one('error', 'settings_update', 'gainOutOfRange') as { code: string; message: string };
    const saving = client.updateSettings({ microphone: { gainPercent: 500 } });
    expect((client.settings.microphone as { gainPercent: number }).gainPercent).toBe(500);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    const { IpcError } = await import('../../bridge/bridge');
    deps.take('settings_update').reject(new IpcError(refusal.code, refusal.message));
    for (let i = 0; i < 5; i++) await Promise.resolve();
    deps.take('settings_get').resolve(one('answer', 'settings_get', 'defaults'));
    await expect(saving).resolves.toBe(false);
    expect((client.settings.microphone as { gainPercent: number }).gainPercent).toBe(100);
    expect(deps.toasts).toEqual([{ tone: 'danger', title: 'settings.saveFailed' }]);
  });
});
