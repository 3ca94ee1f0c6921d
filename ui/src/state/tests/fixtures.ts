// A bootstrap answer and a scripted command layer for the client state tests.
import { IpcError } from '../../bridge/bridge';
import type { ToastInput } from '../../toasts/toast_queue';
import type { ClientDeps } from '../client_state';
import type { Bootstrap, EnginesState } from '../types';

export function engines(rev = 1): EnginesState {
  const tier = (tierId: string, state: EnginesState['tiers'][number]['state']) => ({
    tierId, state, bytesDone: 0, bytesTotal: 1000, isDefault: false, loaded: false, inUse: false, becomesDefault: false, errorCode: null,
  });
  return {
    rev,
    tiers: [tier('local-english', 'installed'), tier('local-lite', 'downloading'), tier('local-pro', 'paused')],
    runtime: { available: true, device: 'cpu', realtimeFactor: 10 },
    downloadsAvailable: true,
  };
}

export function bootstrap(): Bootstrap {
  return {
    info: { version: '0.4.1', channel: 'dev', osBuild: 'Linux', locale: 'en-US', dataDir: '/data', updatesAvailable: true, trayHost: true },
    status: { state: 'ready', engine: 'local', localTier: 'local-english', language: 'en', pushToTalk: 'Mouse5', cloudConnected: false, transcriptionAvailable: true, elapsedMs: null, errorCode: null },
    stats: { words: 1, speakingSeconds: 1, recordings: 1, averageWpm: 60 },
    settings: { revision: 4, settings: { revision: 4, voice: { engine: 'local', localTier: 'local-english' }, appearance: { theme: 'dark', uiLanguage: 'en' } } },
    bindings: { slots: [], paused: false, hook: { keyboardInstalled: true, mouseInstalled: true, reinstalls: 0, lastReinstallReason: null, lastSelftestOk: null, maxCallbackUs: 0, lostProbes: 0 } },
    account: { rev: 2, available: true, signedIn: false, user: null, plan: null, credits: null, cloudAccess: 'signInRequired', stale: false },
    engines: engines(),
  };
}

interface Pending {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

/** Commands wait until the test answers them, in any order. */
export class ScriptedDeps implements ClientDeps {
  calls: Pending[] = [];
  toasts: ToastInput[] = [];
  navigated: string[] = [];
  clock = 1000;

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => this.calls.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject }));
  }
  toast(input: ToastInput): void {
    this.toasts.push(input);
  }
  text(key: string, values?: Record<string, string | number>): string {
    return values ? `${key} ${JSON.stringify(values)}` : key;
  }
  now(): number {
    return this.clock;
  }
  navigate(href: string): void {
    this.navigated.push(href);
  }

  /** The oldest unanswered call of the command. */
  take(cmd: string): Pending {
    const index = this.calls.findIndex((c) => c.cmd === cmd);
    if (index < 0) throw new Error(`no pending ${cmd}; pending: ${this.calls.map((c) => c.cmd).join(', ')}`);
    return this.calls.splice(index, 1)[0];
  }

  refuse(cmd: string, code: string, message = 'refused'): void {
    this.take(cmd).reject(new IpcError(code, message));
  }
}

/** Lets every settled promise run its handlers. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
