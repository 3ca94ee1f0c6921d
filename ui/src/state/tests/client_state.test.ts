import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ClientState, applyPatch } from '../client_state';
import { ScriptedDeps, bootstrap, engines, flush } from './fixtures';

let deps: ScriptedDeps;
let client: ClientState;

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  deps = new ScriptedDeps();
  client = new ClientState(bootstrap(), deps);
});

const engine = () => (client.settings.voice as { engine: string }).engine;
const snapshot = (revision: number, engineValue: string) => ({ revision, settings: { revision, voice: { engine: engineValue, localTier: 'local-english' }, appearance: { theme: 'dark', uiLanguage: 'en' } } });

describe('settings view', () => {
  it('a patch group replaces only the keys it names; a non-object group replaces the group', () => {
    expect(applyPatch({ voice: { engine: 'local', language: 'hu' }, x: 1 }, { voice: { engine: 'cloud' } })).toEqual({ voice: { engine: 'cloud', language: 'hu' }, x: 1 });
    expect(applyPatch({ voice: { engine: 'local' } }, { voice: null })).toEqual({ voice: null });
  });

  it('two quick switches: ordered calls, the second at the first answer’s revision, no flicker', async () => {
    const seen: string[] = [];
    client.subscribe(() => seen.push(engine()));
    const first = client.updateSettings({ voice: { engine: 'cloud' } });
    const second = client.updateSettings({ voice: { engine: 'local' } });
    expect(engine()).toBe('local');
    await flush();
    expect(deps.calls.map((c) => c.cmd)).toEqual(['settings_update']);
    const call1 = deps.take('settings_update');
    expect(call1.args).toEqual({ patch: { voice: { engine: 'cloud' } }, expectedRevision: 4 });
    call1.resolve(snapshot(5, 'cloud'));
    await expect(first).resolves.toBe(true);
    await flush();
    const call2 = deps.take('settings_update');
    expect(call2.args).toEqual({ patch: { voice: { engine: 'local' } }, expectedRevision: 5 });
    call2.resolve(snapshot(6, 'local'));
    await expect(second).resolves.toBe(true);
    expect(client.confirmed.revision).toBe(6);
    // Every state the controls could show after the second switch is its value.
    expect(seen.slice(seen.indexOf('local'))).not.toContain('cloud');
    expect(engine()).toBe('local');
  });

  it('a refusal reverts with the danger toast of the caller’s text and reloads', async () => {
    const saved = client.updateSettings({ voice: { engine: 'cloud' } }, 'voice.saveFailed');
    expect(engine()).toBe('cloud');
    await flush();
    deps.refuse('settings_update', 'invalid_argument', 'value out of range');
    await flush();
    deps.take('settings_get').resolve(snapshot(4, 'local'));
    await expect(saved).resolves.toBe(false);
    expect(engine()).toBe('local');
    expect(deps.toasts).toEqual([{ tone: 'danger', title: 'voice.saveFailed' }]);
  });

  it('a conflict shows the info toast and takes the reloaded snapshot', async () => {
    const saved = client.updateSettings({ voice: { engine: 'cloud' } });
    await flush();
    deps.refuse('settings_update', 'conflict');
    await flush();
    deps.take('settings_get').resolve(snapshot(9, 'local'));
    await expect(saved).resolves.toBe(false);
    expect(deps.toasts).toEqual([{ tone: 'info', title: 'settings.conflict' }]);
    expect(client.confirmed.revision).toBe(9);
  });

  it('a failing job does not stop the chain, a failing reload is only logged', async () => {
    const first = client.updateSettings({ voice: { engine: 'cloud' } });
    const second = client.updateSettings({ voice: { engine: 'local' } });
    await flush();
    deps.take('settings_update').reject('Command settings_update not allowed by ACL');
    await flush();
    deps.take('settings_get').reject(new Error('gone'));
    await expect(first).resolves.toBe(false);
    await flush();
    deps.take('settings_update').resolve(snapshot(5, 'local'));
    await expect(second).resolves.toBe(true);
    expect(deps.toasts[0].tone).toBe('danger');
  });

  it('a settings-changed event with a lower or equal revision changes nothing', () => {
    client.handlers['settings-changed'](snapshot(3, 'cloud') as never);
    client.handlers['settings-changed'](snapshot(4, 'cloud') as never);
    expect(engine()).toBe('local');
    client.handlers['settings-changed'](snapshot(5, 'cloud') as never);
    expect(engine()).toBe('cloud');
  });
});

describe('engines', () => {
  it('older engines states are dropped, equal ones taken', () => {
    client.handlers['engines-changed']({ ...engines(0), downloadsAvailable: false } as never);
    expect(client.engines.downloadsAvailable).toBe(true);
    client.handlers['engines-changed']({ ...engines(1), downloadsAvailable: false } as never);
    expect(client.engines.downloadsAvailable).toBe(false);
  });

  it('progress moves only a downloading tier', () => {
    client.handlers['engines-local-progress']({ tierId: 'local-pro', bytesDone: 500, bytesTotal: 1000, bytesPerSec: 9 } as never);
    client.handlers['engines-local-progress']({ tierId: 'local-english', bytesDone: 500, bytesTotal: 1000 } as never);
    client.handlers['engines-local-progress']({ tierId: 'local-lite', bytesDone: 700, bytesTotal: 2000 } as never);
    const byId = Object.fromEntries(client.engines.tiers.map((t) => [t.tierId, t.bytesDone]));
    expect(byId).toEqual({ 'local-english': 0, 'local-lite': 700, 'local-pro': 0 });
  });

  it('status takes arrival order and stamps the time', () => {
    deps.clock = 5000;
    client.handlers['status-changed']({ ...bootstrap().status, state: 'recording', elapsedMs: 10 } as never);
    expect(client.status.state).toBe('recording');
    expect(client.statusReceivedAt).toBe(5000);
  });

  it('"navigate" goes through the router', () => {
    client.handlers.navigate({ page: 'settings', section: 'voice' } as never);
    client.handlers.navigate({ page: 'home' } as never);
    expect(deps.navigated).toEqual(['#/settings/voice', '#/home']);
  });
});

describe('sign-in', () => {
  async function waiting(flowId = 'f1') {
    const begun = client.beginSignIn();
    expect(client.signIn).toEqual({ kind: 'starting' });
    void client.beginSignIn();
    await flush();
    deps.take('account_sign_in_begin').resolve({ flowId, expiresAt: 'x' });
    await begun;
    expect(deps.calls).toEqual([]);
    expect(client.signIn).toEqual({ kind: 'waiting', flowId });
  }

  it('a cancelled flow shows no toast, also when its event arrives', async () => {
    await waiting();
    client.cancelSignIn();
    expect(client.signIn).toEqual({ kind: 'idle' });
    expect(deps.take('account_sign_in_cancel').args).toEqual({ flowId: 'f1' });
    await client.onAuthFlow({ flowId: 'f1', state: 'cancelled', errorCode: null });
    expect(deps.toasts).toEqual([]);
    expect(client.signIn).toEqual({ kind: 'idle' });
  });

  it('an event of a foreign flow is ignored', async () => {
    await waiting('f1');
    await client.onAuthFlow({ flowId: 'other', state: 'completed', errorCode: null });
    await client.onAuthFlow({ flowId: 'other', state: 'failed', errorCode: null });
    expect(client.signIn).toEqual({ kind: 'waiting', flowId: 'f1' });
    expect(deps.calls).toEqual([]);
    expect(deps.toasts).toEqual([]);
  });

  it.each(['timedOut', 'failed', 'cancelled'] as const)('%s ends with the warning toast', async (state) => {
    await waiting();
    await client.onAuthFlow({ flowId: 'f1', state, errorCode: null });
    expect(client.signIn).toEqual({ kind: 'ended', outcome: state });
    expect(deps.toasts).toEqual([{ tone: 'warning', title: `signIn.${state}.title`, body: `signIn.${state}.body` }]);
  });

  it('completed loads the account and shows the success toast, also when loading fails', async () => {
    await waiting();
    const done = client.onAuthFlow({ flowId: 'f1', state: 'completed', errorCode: null });
    await flush();
    deps.take('account_get').resolve({ ...bootstrap().account, rev: 3, signedIn: true, user: { email: 'a@b.c', initials: 'A', emailVerified: true } });
    await done;
    expect(deps.toasts).toEqual([{ tone: 'success', title: 'signIn.done.title', body: 'signIn.done.body {"email":"a@b.c"}' }]);

    client = new ClientState(bootstrap(), (deps = new ScriptedDeps()));
    vi.mocked(console.warn).mockClear();
    await waiting();
    const again = client.onAuthFlow({ flowId: 'f1', state: 'completed', errorCode: null });
    await flush();
    deps.refuse('account_get', 'internal');
    await again;
    expect(deps.toasts).toEqual([{ tone: 'success', title: 'signIn.done.title' }]);
  });

  it('a failing begin ends as failed; a signed-in account view returns to idle; older views are dropped', async () => {
    const begun = client.beginSignIn();
    await flush();
    deps.refuse('account_sign_in_begin', 'unsupported');
    await begun;
    expect(client.signIn).toEqual({ kind: 'ended', outcome: 'failed' });
    client.applyAccount({ ...bootstrap().account, rev: 1, signedIn: true });
    expect(client.account.signedIn).toBe(false);
    client.applyAccount({ ...bootstrap().account, rev: 2, signedIn: true });
    expect(client.signIn).toEqual({ kind: 'idle' });
  });

  it('"waiting" sets the flow whatever the state', async () => {
    await client.onAuthFlow({ flowId: 'f9', state: 'waiting', errorCode: null });
    expect(client.signIn).toEqual({ kind: 'waiting', flowId: 'f9' });
  });
});

describe('updates', () => {
  const update = { version: '0.5.0', notes: 'n' };

  it('a manual check with an update; install within 1000 ms of it is ignored', async () => {
    const checked = client.check();
    expect(client.phase.kind).toBe('checking');
    await flush();
    // An event while the user's check runs changes nothing but still announces.
    client.handlers['update-checked']({ current: '0.4.1', available: update } as never);
    expect(client.phase.kind).toBe('checking');
    expect(deps.toasts.map((t) => t.key)).toEqual(['update-available']);
    deps.take('updates_check').resolve({ current: '0.4.1', available: update });
    await checked;
    expect(client.phase).toEqual({ kind: 'available', update });
    deps.clock += 999;
    await client.install();
    expect(deps.calls).toEqual([]);
    deps.clock += 1;
    const installing = client.install();
    expect(client.phase).toEqual({ kind: 'installing', update, progress: null });
    client.handlers['update-progress']({ downloaded: 42, total: 100 } as never);
    expect(client.phase).toMatchObject({ progress: { downloaded: 42, total: 100 } });
    deps.refuse('updates_install', 'network_offline');
    await installing;
    expect(client.phase).toEqual({ kind: 'failed', update });
  });

  it('events drive the phase; progress outside installing is ignored', () => {
    client.handlers['update-progress']({ downloaded: 1, total: 2 } as never);
    expect(client.phase.kind).toBe('idle');
    client.handlers['update-checked']({ current: '0.4.1', available: null } as never);
    expect(client.phase.kind).toBe('upToDate');
    client.handlers['update-installing'](update as never);
    client.handlers['update-installing']({ version: '9' } as never);
    expect(client.phase).toEqual({ kind: 'installing', update, progress: null });
    client.handlers['update-checked']({ current: '0.4.1', available: null } as never);
    expect(client.phase.kind).toBe('installing');
    client.handlers['update-failed']({} as never);
    expect(client.phase).toEqual({ kind: 'failed', update });
  });

  it('a failing check fails without an update; install without one does nothing', async () => {
    const checked = client.check();
    await flush();
    deps.refuse('updates_check', 'network_offline');
    await checked;
    expect(client.phase).toEqual({ kind: 'failed', update: null });
    await client.install();
    expect(deps.calls).toEqual([]);
  });

  it('a build without updates never checks and never shows a failure to retry', async () => {
    const boot = bootstrap();
    boot.info.updatesAvailable = false;
    const bare = new ClientState(boot, deps);
    void bare.check();
    await flush();
    expect(deps.calls).toEqual([]);
    expect(bare.phase).toEqual({ kind: 'idle' });
  });
});

describe('tray host', () => {
  it('starts from the bootstrap and follows "tray-host-changed", announcing only a change', () => {
    const boot = bootstrap();
    boot.info.trayHost = false;
    const c = new ClientState(boot, deps);
    let changes = 0;
    c.subscribe(() => (changes += 1));
    expect(c.trayHost).toBe(false);
    c.handlers['tray-host-changed']({ present: true } as never);
    expect(c.trayHost).toBe(true);
    c.handlers['tray-host-changed']({ present: true } as never);
    expect(changes).toBe(1);
    c.handlers['tray-host-changed']({ present: false } as never);
    expect(c.trayHost).toBe(false);
    expect(changes).toBe(2);
  });
});
