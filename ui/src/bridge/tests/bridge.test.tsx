import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BRIDGE_GLOBAL,
  currentBridge,
  installBridge,
  invoke,
  IpcError,
  isIpcError,
  listen,
  subscribe,
  type BridgeTransport,
  type EventMessage,
} from '../bridge';
import { useEvent } from '../use_event';

/** A transport whose answers and listeners the test drives by hand. */
function fakeTransport() {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<number, { event: string; handler: (m: EventMessage) => void }>();
  const unlistened: number[] = [];
  let nextId = 1;
  let answer: (cmd: string) => Promise<unknown> = () => Promise.resolve(null);
  let listenGate: Promise<void> = Promise.resolve();
  const transport: BridgeTransport = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd);
    },
    listen: async (event, handler) => {
      await listenGate;
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten: async (_event, id) => {
      unlistened.push(id);
      listeners.delete(id);
    },
  };
  return {
    transport,
    calls,
    unlistened,
    setAnswer: (fn: (cmd: string) => Promise<unknown>) => (answer = fn),
    holdListen: () => {
      let open!: () => void;
      listenGate = new Promise<void>((r) => (open = r));
      return open;
    },
    emit: (event: string, payload: unknown) => {
      for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
    },
    listenerCount: () => listeners.size,
  };
}

let uninstall: (() => void) | null = null;
function install() {
  const fake = fakeTransport();
  uninstall = installBridge(fake.transport);
  return fake;
}

afterEach(() => {
  cleanup();
  uninstall?.();
  uninstall = null;
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('invoke', () => {
  it('sends the name and a JSON object of arguments and resolves with the result', async () => {
    const fake = install();
    fake.setAnswer(async (cmd) => ({ echoed: cmd }));
    await expect(invoke('settings_get')).resolves.toEqual({ echoed: 'settings_get' });
    await invoke('takes_list', { limit: 50 });
    expect(fake.calls).toEqual([
      { cmd: 'settings_get', args: {} },
      { cmd: 'takes_list', args: { limit: 50 } },
    ]);
  });

  it.each([
    [{ code: 'conflict', message: 'Settings revision mismatch' }, 'conflict', undefined],
    [{ code: 'invalid_argument', message: 'value out of range', details: { field: 'limit', limit: '1..100' } }, 'invalid_argument', { field: 'limit', limit: '1..100' }],
    [{ code: 'some_future_code', message: 'x', details: [1, 2] }, 'some_future_code', undefined],
  ])('an error record %j rejects as an IpcError', async (record, code, details) => {
    const fake = install();
    fake.setAnswer(() => Promise.reject(record));
    const failure = await invoke('x').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(IpcError);
    expect(failure).toMatchObject({ code, message: record.message });
    expect((failure as IpcError).details).toEqual(details);
    expect(isIpcError(failure, code)).toBe(true);
    expect(isIpcError(failure, 'busy')).toBe(false);
  });

  it.each([
    ['a string', 'boom'],
    ['an Error', new Error('broken pipe')],
    ['a record without a message', { code: 'busy' }],
    ['a record with a numeric code', { code: 5, message: 'x' }],
    ['null', null],
  ])('any other failure (%s) passes through unchanged', async (_name, value) => {
    const fake = install();
    fake.setAnswer(() => Promise.reject(value));
    const failure = await invoke('x').catch((e: unknown) => e);
    expect(failure).toBe(value);
    expect(isIpcError(failure)).toBe(false);
  });

  it('fails clearly when no bridge is installed', async () => {
    expect(currentBridge()).toBeNull();
    await expect(invoke('app_bootstrap')).rejects.toThrow('The Quillora bridge is not available');
  });

  it('installing puts the transport on the global the shell uses, and removing restores what was there', () => {
    const fake = fakeTransport();
    const remove = installBridge(fake.transport);
    expect((globalThis as Record<string, unknown>)[BRIDGE_GLOBAL]).toBe(fake.transport);
    remove();
    expect(currentBridge()).toBeNull();
  });
});

describe('events', () => {
  it('listen hands the payload to the handler; unlisten ends it once', async () => {
    const fake = install();
    const seen: unknown[] = [];
    const stop = await listen<{ state: string }>('status-changed', (p) => seen.push(p));
    fake.emit('status-changed', { state: 'recording' });
    fake.emit('other', { state: 'nope' });
    stop();
    stop();
    await flush();
    fake.emit('status-changed', { state: 'ready' });
    expect(seen).toEqual([{ state: 'recording' }]);
    expect(fake.unlistened).toEqual([1]);
  });

  it('subscribe always calls the newest handler', async () => {
    const fake = install();
    const seen: string[] = [];
    let handler = (p: string) => seen.push(`old ${p}`);
    const stop = subscribe<string>('navigate', () => handler);
    await flush();
    fake.emit('navigate', 'a');
    handler = (p: string) => seen.push(`new ${p}`);
    fake.emit('navigate', 'b');
    stop();
    await flush();
    expect(seen).toEqual(['old a', 'new b']);
    expect(fake.listenerCount()).toBe(0);
  });

  it('a subscription ended before it stood is ended as soon as it stands, and delivers nothing', async () => {
    const fake = install();
    const open = fake.holdListen();
    const seen: unknown[] = [];
    const stop = subscribe('takes-changed', () => (p) => seen.push(p));
    stop();
    open();
    await flush();
    await flush();
    fake.emit('takes-changed', { reason: 'created' });
    expect(seen).toEqual([]);
    expect(fake.unlistened).toEqual([1]);
    expect(fake.listenerCount()).toBe(0);
  });

  it('a failing subscription is logged with the event name and otherwise ignored', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = fakeTransport();
    uninstall = installBridge({ ...fake.transport, listen: () => Promise.reject(new Error('refused')) });
    const stop = subscribe('live-text', () => () => {});
    await flush();
    expect(warn).toHaveBeenCalledWith('Subscribing to "live-text" failed', expect.any(Error));
    expect(() => stop()).not.toThrow();
  });
});

describe('useEvent', () => {
  function Probe({ label, seen }: { label: string; seen: string[] }) {
    useEvent<string>('navigate', (p) => seen.push(`${label} ${p}`));
    return null;
  }

  it('lives as long as the component and calls its newest handler', async () => {
    const fake = install();
    const seen: string[] = [];
    const view = render(<Probe label="first" seen={seen} />);
    await act(async () => void (await flush()));
    fake.emit('navigate', 'a');
    view.rerender(<Probe label="second" seen={seen} />);
    fake.emit('navigate', 'b');
    view.unmount();
    await flush();
    fake.emit('navigate', 'c');
    expect(seen).toEqual(['first a', 'second b']);
    expect(fake.listenerCount()).toBe(0);
  });
});
