// The page's copy of what the program reports, kept current by its events and
// changed through its commands: settings queue, engines, account with the
// sign-in flow, and the update phases.
import { isIpcError } from '../bridge/bridge';
import type { ToastInput } from '../toasts/toast_queue';
import type {
  AccountView,
  AppInfo,
  AuthFlowEvent,
  Bootstrap,
  BindingsView,
  EnginesState,
  SettingsPatch,
  SettingsRecord,
  SettingsSnapshot,
  Stats,
  Status,
  UpdateInfo,
} from './types';

export type SignInOutcome = 'cancelled' | 'timedOut' | 'failed';
export type SignInState =
  | { kind: 'idle' }
  | { kind: 'starting' }
  | { kind: 'waiting'; flowId: string }
  | { kind: 'ended'; outcome: SignInOutcome };

export interface Progress {
  downloaded: number;
  total: number | null;
}

export type UpdatePhase =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'upToDate' }
  | { kind: 'available'; update: UpdateInfo }
  | { kind: 'installing'; update: UpdateInfo; progress: Progress | null }
  | { kind: 'failed'; update: UpdateInfo | null };

/** What the state needs of the page: commands, toasts with texts, a clock, the router. */
export interface ClientDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  toast(input: ToastInput): void;
  text(key: string, values?: Record<string, string | number>): string;
  now(): number;
  navigate(href: string): void;
}

export const INSTALL_AFTER_CHECK_MS = 1000;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A patch's group replaces the keys it names; a non-object group replaces the whole group. */
export function applyPatch(settings: SettingsRecord, patch: SettingsPatch): SettingsRecord {
  const next: SettingsRecord = { ...settings };
  for (const [group, value] of Object.entries(patch)) {
    const held = next[group];
    next[group] = isObject(value) && isObject(held) ? { ...held, ...value } : value;
  }
  return next;
}

/** The engines state with a download's byte counts, only for a tier that is downloading. */
export function applyProgress(engines: EnginesState, progress: { tierId: string; bytesDone: number; bytesTotal: number }): EnginesState {
  let changed = false;
  const tiers = engines.tiers.map((tier) => {
    if (tier.tierId !== progress.tierId || tier.state !== 'downloading') return tier;
    changed = true;
    return { ...tier, bytesDone: progress.bytesDone, bytesTotal: progress.bytesTotal };
  });
  return changed ? { ...engines, tiers } : engines;
}

export class ClientState {
  readonly info: AppInfo;
  status: Status;
  statusReceivedAt: number;
  stats: Stats;
  bindings: BindingsView;
  engines: EnginesState;
  account: AccountView;
  signIn: SignInState = { kind: 'idle' };
  phase: UpdatePhase = { kind: 'idle' };
  /** Whether a notification-area host shows the tray icon: closing the window then hides it, else it quits. */
  trayHost: boolean;
  /** The newest snapshot the program answered or announced. */
  confirmed: SettingsSnapshot;
  /** What every control shows: the confirmed settings with the pending patches applied in order. */
  settings: SettingsRecord;

  private pending: { patch: SettingsPatch }[] = [];
  private chain: Promise<unknown> = Promise.resolve();
  private cancelledFlow: string | null = null;
  private foundByUserAt: number | null = null;
  private listeners = new Set<() => void>();
  private changes = 0;

  constructor(boot: Bootstrap, private readonly deps: ClientDeps) {
    this.info = boot.info;
    this.trayHost = boot.info.trayHost;
    this.status = boot.status;
    this.statusReceivedAt = deps.now();
    this.stats = boot.stats;
    this.bindings = boot.bindings;
    this.engines = boot.engines;
    this.account = boot.account;
    this.confirmed = boot.settings;
    this.settings = boot.settings.settings;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Counts the published changes: a subscriber that came late sees what it missed. */
  get version(): number {
    return this.changes;
  }

  private changed(): void {
    this.changes += 1;
    for (const listener of [...this.listeners]) listener();
  }

  // Settings ---------------------------------------------------------------

  private recompute(): void {
    this.settings = this.pending.reduce((view, p) => applyPatch(view, p.patch), this.confirmed.settings);
    this.changed();
  }

  /** Takes a snapshot when it is newer than the confirmed one. */
  acceptSettings(snapshot: SettingsSnapshot): void {
    if (snapshot.revision <= this.confirmed.revision) return;
    this.confirmed = snapshot;
    this.recompute();
  }

  /** Shows the patch at once, then saves it behind the updates before it. */
  updateSettings(patch: SettingsPatch, failureKey = 'settings.saveFailed'): Promise<boolean> {
    const entry = { patch };
    this.pending.push(entry);
    this.recompute();
    const job = this.chain.then(() => this.saveSettings(patch, failureKey));
    this.chain = job.catch(() => undefined);
    return job.finally(() => {
      this.pending = this.pending.filter((p) => p !== entry);
      this.recompute();
    });
  }

  private async saveSettings(patch: SettingsPatch, failureKey: string): Promise<boolean> {
    try {
      const answer = await this.deps.invoke<SettingsSnapshot>('settings_update', {
        patch,
        expectedRevision: this.confirmed.revision,
      });
      this.acceptSettings(answer);
      return true;
    } catch (failure) {
      console.warn('Saving settings failed', failure);
      if (isIpcError(failure, 'conflict')) this.deps.toast({ tone: 'info', title: this.deps.text('settings.conflict') });
      else this.deps.toast({ tone: 'danger', title: this.deps.text(failureKey) });
      try {
        this.acceptSettings(await this.deps.invoke<SettingsSnapshot>('settings_get'));
      } catch (reload) {
        console.warn('Reloading settings failed', reload);
      }
      return false;
    }
  }

  // Status, statistics, bindings, engines ---------------------------------

  setStatus(status: Status): void {
    this.status = status;
    this.statusReceivedAt = this.deps.now();
    this.changed();
  }

  setStats(stats: Stats): void {
    this.stats = stats;
    this.changed();
  }

  setBindings(next: BindingsView | ((old: BindingsView) => BindingsView)): void {
    this.bindings = typeof next === 'function' ? next(this.bindings) : next;
    this.changed();
  }

  /** An engines state from an event: an older revision is dropped. */
  acceptEngines(engines: EnginesState): void {
    if (engines.rev < this.engines.rev) return;
    this.engines = engines;
    this.changed();
  }

  setEngines(next: EnginesState | ((old: EnginesState) => EnginesState)): void {
    if (typeof next === 'function') {
      this.engines = next(this.engines);
      this.changed();
    } else this.acceptEngines(next);
  }

  applyEngineProgress(progress: { tierId: string; bytesDone: number; bytesTotal: number }): void {
    const next = applyProgress(this.engines, progress);
    if (next === this.engines) return;
    this.engines = next;
    this.changed();
  }

  // Account and sign-in ----------------------------------------------------

  applyAccount(view: AccountView): void {
    if (view.rev < this.account.rev) return;
    this.account = view;
    if (view.signedIn && this.signIn.kind === 'ended') this.signIn = { kind: 'idle' };
    this.changed();
  }

  private setSignIn(state: SignInState): void {
    this.signIn = state;
    this.changed();
  }

  private endSignIn(outcome: SignInOutcome): void {
    this.setSignIn({ kind: 'ended', outcome });
    this.deps.toast({
      tone: 'warning',
      title: this.deps.text(`signIn.${outcome}.title`),
      body: this.deps.text(`signIn.${outcome}.body`),
    });
  }

  async beginSignIn(): Promise<void> {
    if (this.signIn.kind === 'starting' || this.signIn.kind === 'waiting') return;
    this.setSignIn({ kind: 'starting' });
    try {
      const answer = await this.deps.invoke<{ flowId: string }>('account_sign_in_begin');
      if ((this.signIn as SignInState).kind === 'starting') this.setSignIn({ kind: 'waiting', flowId: answer.flowId });
    } catch (failure) {
      console.warn('Starting sign-in failed', failure);
      this.endSignIn('failed');
    }
  }

  cancelSignIn(): void {
    if (this.signIn.kind !== 'waiting') return;
    const flowId = this.signIn.flowId;
    this.cancelledFlow = flowId;
    this.setSignIn({ kind: 'idle' });
    this.deps.invoke('account_sign_in_cancel', { flowId }).catch((failure: unknown) => {
      console.warn('Cancelling sign-in failed', failure);
    });
  }

  async onAuthFlow(event: AuthFlowEvent): Promise<void> {
    if (event.flowId === this.cancelledFlow) return;
    if (event.state === 'waiting') {
      this.setSignIn({ kind: 'waiting', flowId: event.flowId });
      return;
    }
    if (this.signIn.kind !== 'waiting' || this.signIn.flowId !== event.flowId) return;
    if (event.state !== 'completed') {
      this.endSignIn(event.state);
      return;
    }
    this.setSignIn({ kind: 'idle' });
    try {
      this.applyAccount(await this.deps.invoke<AccountView>('account_get'));
    } catch (failure) {
      console.warn('Loading the account failed', failure);
    }
    const email = this.account.user?.email;
    this.deps.toast({
      tone: 'success',
      title: this.deps.text('signIn.done.title'),
      ...(email ? { body: this.deps.text('signIn.done.body', { email }) } : {}),
    });
  }

  private setTrayHost(present: boolean): void {
    if (present === this.trayHost) return;
    this.trayHost = present;
    this.changed();
  }

  // Updates ----------------------------------------------------------------

  private setPhase(phase: UpdatePhase): void {
    this.phase = phase;
    this.changed();
  }

  private announce(update: UpdateInfo): void {
    this.deps.toast({
      tone: 'info',
      title: this.deps.text('updates.toast.title', { version: update.version }),
      body: this.deps.text('updates.toast.body'),
      key: 'update-available',
    });
  }

  onUpdateChecked(event: { available: UpdateInfo | null }): void {
    const update = event.available ?? null;
    if (this.phase.kind !== 'installing' && this.phase.kind !== 'checking') {
      this.setPhase(update ? { kind: 'available', update } : { kind: 'upToDate' });
    }
    if (update) this.announce(update);
  }

  onUpdateInstalling(update: UpdateInfo): void {
    if (this.phase.kind === 'installing') return;
    this.setPhase({ kind: 'installing', update, progress: null });
  }

  onUpdateProgress(progress: { downloaded: number; total: number | null }): void {
    if (this.phase.kind !== 'installing') return;
    this.setPhase({ ...this.phase, progress: { downloaded: progress.downloaded, total: progress.total ?? null } });
  }

  onUpdateFailed(): void {
    const update = 'update' in this.phase ? this.phase.update : null;
    this.setPhase({ kind: 'failed', update });
  }

  async check(): Promise<void> {
    if (!this.info.updatesAvailable) return;
    this.setPhase({ kind: 'checking' });
    try {
      const answer = await this.deps.invoke<{ current: string; available: UpdateInfo | null }>('updates_check');
      if (answer.available) {
        this.foundByUserAt = this.deps.now();
        this.setPhase({ kind: 'available', update: answer.available });
      } else this.setPhase({ kind: 'upToDate' });
    } catch (failure) {
      console.warn('Checking for updates failed', failure);
      this.setPhase({ kind: 'failed', update: null });
    }
  }

  async install(): Promise<void> {
    const update = 'update' in this.phase ? this.phase.update : null;
    if (!update) return;
    if (this.foundByUserAt !== null && this.deps.now() - this.foundByUserAt < INSTALL_AFTER_CHECK_MS) return;
    this.setPhase({ kind: 'installing', update, progress: null });
    try {
      await this.deps.invoke('updates_install');
    } catch (failure) {
      console.warn('Installing the update failed', failure);
      this.setPhase({ kind: 'failed', update });
    }
  }

  // Events -----------------------------------------------------------------

  /** The reaction to each event the page listens to for its whole lifetime. */
  readonly handlers: Record<string, (payload: never) => void> = {
    'status-changed': (p: Status) => this.setStatus(p),
    'stats-changed': (p: Stats) => this.setStats(p),
    'bindings-changed': (p: BindingsView) => this.setBindings(p),
    'engines-changed': (p: EnginesState) => this.acceptEngines(p),
    'engines-local-progress': (p: { tierId: string; bytesDone: number; bytesTotal: number }) => this.applyEngineProgress(p),
    navigate: (p: { page: string; section?: string | null }) =>
      this.deps.navigate(p.page === 'settings' ? `#/settings/${p.section ?? 'general'}` : `#/${p.page}`),
    'settings-changed': (p: SettingsSnapshot) => this.acceptSettings(p),
    'account-changed': (p: AccountView) => this.applyAccount(p),
    'auth-flow': (p: AuthFlowEvent) => void this.onAuthFlow(p),
    'update-checked': (p: { available: UpdateInfo | null }) => this.onUpdateChecked(p),
    'update-installing': (p: UpdateInfo) => this.onUpdateInstalling(p),
    'update-progress': (p: { downloaded: number; total: number | null }) => this.onUpdateProgress(p),
    'update-failed': () => this.onUpdateFailed(),
    'tray-host-changed': (p: { present: boolean }) => this.setTrayHost(p.present),
  };
}
