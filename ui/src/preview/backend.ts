// The preview back end: an in-memory stand-in for the desktop program that
// answers the main window's commands from sample data and sends the events
// the program would send, with fixed delays for the slow parts.
import type { BridgeTransport, EventMessage } from '../bridge/bridge';
import type { AccountView, AppInfo, BindingsView, EnginesState, SettingsSnapshot, Stats, Status, TierState } from '../state/types';
import { applyPatch } from '../state/client_state';
import { DEFAULT_SETTINGS } from './default_settings';
import { type PreviewOptions } from './options';
import {
  CATALOG, LIVE_TIERS, LOCAL_TIERS, MICROPHONES, PARAGRAPH, POLISHED, REALTIME_FACTORS, SENTENCE, SIZES,
  sampleEntries, sampleTakes, type SampleEntry, type SampleTake,
} from './samples';

/** An error answer as the program sends it. */
export interface PreviewFailure {
  code: string;
  message: string;
  details?: Record<string, unknown>;
}

function fail(code: string, message: string, details?: Record<string, unknown>): never {
  const failure: PreviewFailure = details ? { code, message, details } : { code, message };
  throw failure;
}

export interface PreviewTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const pageTimers: PreviewTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as number),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as number),
};

export const DELAYS = { retry: 1800, polish: 1500, signIn: 2000, live: 250 } as const;

/** Accents and case ignored. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

type Args = Record<string, unknown>;
type Command = (args: Args) => unknown;

const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;
const OS_RESERVED = new Set(['Win+KeyL', 'Ctrl+Alt+Delete', 'Alt+Tab', 'Alt+F4']);
const COMMON_SHORTCUTS = new Set(['Ctrl+KeyC', 'Ctrl+KeyV', 'Ctrl+KeyX', 'Ctrl+KeyZ', 'Ctrl+KeyS']);
const PLAIN_MODIFIER: Record<string, string> = {
  ControlLeft: 'Ctrl', ControlRight: 'Ctrl', AltLeft: 'Alt', ShiftLeft: 'Shift', ShiftRight: 'Shift', MetaLeft: 'Win', MetaRight: 'Win',
};

function plainBinding(input: string): string {
  const parts = input.split('+').filter(Boolean);
  return parts.length > 1 ? parts.map((p) => PLAIN_MODIFIER[p] ?? p).join('+') : input;
}

export class PreviewBackend {
  readonly calls: { name: string; args: Args }[] = [];
  settings: SettingsSnapshot;
  engines: EnginesState;
  status: Status;
  stats: Stats;
  bindings: BindingsView;
  account: AccountView;
  takes: SampleTake[];
  entries: SampleEntry[];
  update: { version: string; notes: string } | null = null;
  info: AppInfo = { version: '0.2.0', channel: 'dev', osBuild: 'Windows 11 (26200)', locale: 'hu-HU', dataDir: '%LOCALAPPDATA%\\Quillora', updatesAvailable: true, trayHost: true };
  private listeners = new Map<string, Map<number, (message: EventMessage) => void>>();
  private nextListener = 1;
  private nextCapture = 1;
  private capture: { id: number; action: string; stop: () => void } | null = null;
  private flow: { id: string; timer: unknown } | null = null;
  private flowCounter = 0;
  private revealed = 30;
  private liveTimer: unknown;
  readonly commands: Record<string, Command>;

  constructor(readonly options: PreviewOptions, private readonly timers: PreviewTimers = pageTimers) {
    const now = timers.now();
    const empty = options.data === 'empty';
    this.settings = { revision: 0, settings: this.initialSettings() };
    this.engines = this.initialEngines();
    this.status = this.initialStatus();
    this.stats = empty ? { words: 0, speakingSeconds: 0, recordings: 0, averageWpm: 0 } : { words: 1248, speakingSeconds: 692, recordings: 37, averageWpm: 108 };
    this.bindings = {
      slots: [
        { action: 'pushToTalk', input: 'Mouse5', active: true, lastDetected: null },
        { action: 'pushToTalkAlternate', input: 'Mouse4', active: true, lastDetected: null },
        { action: 'toggleRecording', input: 'F13', active: true, lastDetected: null },
        { action: 'showWidget', input: 'Ctrl+Shift+Space', active: true, lastDetected: null },
      ],
      paused: options.status === 'paused',
      hook: { keyboardInstalled: true, mouseInstalled: true, reinstalls: 0, lastReinstallReason: null, lastSelftestOk: true, lastEventUs: 0, maxCallbackUs: 85, lostProbes: 0 },
    };
    this.account = this.initialAccount();
    this.takes = empty ? [] : sampleTakes(now, options.polishPending);
    this.entries = empty ? [] : sampleEntries(now);
    this.commands = this.makeCommands();
    this.liveTimer = timers.setInterval(() => this.liveTick(), DELAYS.live);
  }

  dispose(): void {
    this.timers.clearInterval(this.liveTimer);
    this.capture?.stop();
  }

  // State ------------------------------------------------------------------

  private initialSettings(): Record<string, unknown> {
    const o = this.options;
    const patch: Record<string, Record<string, unknown>> = {};
    const group = (name: string, values: Record<string, unknown>) => (patch[name] = { ...patch[name], ...values });
    if (o.theme) group('appearance', { theme: o.theme });
    if (o.lang) group('appearance', { uiLanguage: o.lang });
    if (o.language) group('voice', { language: o.language });
    if (o.engine) group('voice', { engine: o.engine });
    if (o.enhance) group('polish', { enabled: true });
    return applyPatch(structuredClone(DEFAULT_SETTINGS), patch);
  }

  private voice(): { engine: 'cloud' | 'local'; localTier: string; language: string } {
    return this.settings.settings.voice as { engine: 'cloud' | 'local'; localTier: string; language: string };
  }

  private initialEngines(): EnginesState {
    const installed = (tier: string) => this.options.tiers === 'installed' && tier !== 'local-pro';
    const tiers: TierState[] = LOCAL_TIERS.map((tierId) => ({
      tierId,
      state: installed(tierId) ? 'installed' : 'notInstalled',
      bytesDone: installed(tierId) ? SIZES[tierId] : 0,
      bytesTotal: SIZES[tierId],
      isDefault: tierId === 'local-english',
      loaded: tierId === 'local-english' && installed(tierId),
      inUse: false,
      becomesDefault: false,
      errorCode: null,
    }));
    const loaded = installed('local-english');
    return {
      rev: 1,
      tiers,
      aux: [{ fileId: 'vad-v1', state: 'installed' }, { fileId: 'lid-v1', state: 'installed' }],
      runtime: { available: loaded, device: loaded ? 'cpu' : null, gpu: 'unavailable', realtimeFactor: loaded ? REALTIME_FACTORS['local-english'] : null, errorCode: null },
      downloadsAvailable: this.options.downloads === 'on',
    };
  }

  private tier(id: string): TierState | undefined {
    return this.engines.tiers.find((t) => t.tierId === id);
  }

  private transcriptionAvailable(): boolean {
    const voice = this.voice();
    return voice.engine === 'local' && this.tier(voice.localTier)?.state === 'installed' && this.engines.runtime.available;
  }

  private initialStatus(): Status {
    const voice = this.voice();
    const state = this.options.status;
    return {
      state,
      engine: voice.engine,
      localTier: voice.localTier,
      language: voice.language,
      pushToTalk: 'Mouse5',
      cloudConnected: false,
      transcriptionAvailable: this.transcriptionAvailable(),
      elapsedMs: state === 'recording' ? 12_400 : null,
      errorCode: state === 'error' ? 'mic_unavailable' : null,
    };
  }

  private initialAccount(): AccountView {
    const kind = this.options.account;
    const base: AccountView = { rev: 1, available: kind !== 'unavailable', signedIn: false, user: null, plan: null, credits: null, cloudAccess: 'signInRequired', stale: false };
    if (kind === 'signedout' || kind === 'unavailable') return base;
    return this.signedInAccount(base.rev, kind);
  }

  private signedInAccount(rev: number, kind: PreviewOptions['account'] = 'signedin'): AccountView {
    const noPlan = kind === 'noplan';
    const noCredits = kind === 'nocredits';
    return {
      rev,
      available: true,
      signedIn: true,
      user: { email: 'anna.kovacs@example.com', initials: 'AK', emailVerified: true },
      plan: noPlan ? { kind: 'none', active: false, validUntil: null } : { kind: 'pro', active: true, validUntil: new Date(this.timers.now() + 20 * 86_400_000).toISOString() },
      credits: noPlan ? null : {
        available: noCredits ? 0 : 420, allowance: 500, purchased: 0, reserved: 0,
        allowancePeriodEnd: new Date(this.timers.now() + 20 * 86_400_000).toISOString(),
        accountType: 'personal', teamName: null, updatedAt: new Date(this.timers.now()).toISOString(),
      },
      cloudAccess: noPlan ? 'planRequired' : noCredits ? 'insufficientCredits' : 'allowed',
      stale: kind === 'offline',
    };
  }

  // Bridge -----------------------------------------------------------------

  emit(event: string, payload: unknown): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    const copy = structuredClone(payload);
    // On a later turn of the event loop, as the shell's own events arrive.
    for (const [id, handler] of [...handlers]) {
      this.timers.setTimeout(() => {
        if (this.listeners.get(event)?.get(id) === handler) handler({ event, id, payload: copy });
      }, 0);
    }
  }

  readonly transport: BridgeTransport = {
    invoke: async (name, args) => {
      this.calls.push({ name, args });
      if (this.options.latencyMs > 0) await new Promise((r) => this.timers.setTimeout(() => r(undefined), this.options.latencyMs));
      else await Promise.resolve();
      const command = Object.prototype.hasOwnProperty.call(this.commands, name) ? this.commands[name] : undefined;
      if (!command) fail('unsupported', `Mock has no command ${name}`);
      return structuredClone(await command(args ?? {}));
    },
    listen: async (event, handler) => {
      const id = this.nextListener++;
      let handlers = this.listeners.get(event);
      if (!handlers) this.listeners.set(event, (handlers = new Map()));
      handlers.set(id, handler);
      return id;
    },
    unlisten: async (event, id) => {
      this.listeners.get(event)?.delete(id);
    },
  };

  private statusChanged(): void {
    const voice = this.voice();
    this.status = { ...this.status, engine: voice.engine, localTier: voice.localTier, language: voice.language, transcriptionAvailable: this.transcriptionAvailable() };
    this.emit('status-changed', this.status);
  }

  private enginesChanged(): void {
    this.engines = { ...this.engines, rev: this.engines.rev + 1 };
    this.emit('engines-changed', this.engines);
    this.statusChanged();
  }

  private saveSettings(patch: Record<string, unknown>): SettingsSnapshot {
    const before = this.voice();
    const revision = this.settings.revision + 1;
    this.settings = { revision, settings: { ...applyPatch(this.settings.settings, patch), revision } };
    this.emit('settings-changed', this.settings);
    if ('voice' in patch) {
      const voice = this.voice();
      if (voice.localTier !== before.localTier && this.tier(voice.localTier)) {
        for (const t of this.engines.tiers) t.isDefault = t.tierId === voice.localTier;
        this.enginesChanged();
      } else this.statusChanged();
    }
    return this.settings;
  }

  // Live text: one more word every tick while recording on a live local tier.
  private liveTick(): void {
    const voice = this.voice();
    if (this.status.state !== 'recording' || voice.engine !== 'local' || !LIVE_TIERS.has(voice.localTier)) return;
    const words = (voice.language === 'en' ? PARAGRAPH.en : PARAGRAPH.hu).split(' ');
    this.revealed = Math.min(this.revealed + 1, words.length);
    const shown = words.slice(0, this.revealed);
    const complete = this.revealed >= words.length;
    const cut = complete ? shown.length : Math.max(0, shown.length - 3);
    this.emit('live-text', { takeId: 'take-live', committed: shown.slice(0, cut).join(' '), tentative: shown.slice(cut).join(' '), final: false });
  }

  // Commands ---------------------------------------------------------------

  private takeRow(t: SampleTake) {
    const preview = (text: string | null) => (text === null ? null : text.length > 160 ? `${text.slice(0, 159)}…` : text);
    return {
      id: t.id, createdAt: t.createdAt, status: t.status, durationMs: t.durationMs, words: t.words,
      preview: preview(t.text), errorCode: t.errorCode, audioAvailable: t.audioAvailable, engine: t.engine,
      tier: t.tier, language: t.language, delivery: t.delivery, polish: t.polish, originalPreview: preview(t.originalText),
    };
  }

  private findTake(id: unknown): SampleTake {
    const found = this.takes.find((t) => t.id === id);
    if (!found) fail('not_found', `No take ${String(id)}`);
    return found;
  }

  private tierOrFail(id: unknown): TierState {
    const found = this.tier(String(id));
    if (!found) fail('not_found', `No tier ${String(id)}`);
    return found;
  }

  private bindingWarnings(action: string, input: string) {
    const warnings: { severity: 'block' | 'warn'; kind: string; otherAction: string | null }[] = [];
    const plain = plainBinding(input);
    for (const slot of this.bindings.slots) {
      if (slot.action !== action && slot.input !== null && plainBinding(slot.input) === plain) {
        warnings.push({ severity: 'block', kind: 'sameAsOtherSlot', otherAction: slot.action });
      }
    }
    if (OS_RESERVED.has(plain)) warnings.push({ severity: 'block', kind: 'osReserved', otherAction: null });
    if (/^(Key[A-Z]|Digit[0-9]|Space)$/.test(input)) warnings.push({ severity: 'warn', kind: 'printableKey', otherAction: null });
    if (COMMON_SHORTCUTS.has(plain)) warnings.push({ severity: 'warn', kind: 'commonAppShortcut', otherAction: null });
    if (input.split('+').length > 1 && input.split('+').some((p) => p === 'AltRight' || p.toLowerCase() === 'altgr')) {
      warnings.push({ severity: 'warn', kind: 'altGrCollision', otherAction: null });
    }
    return warnings;
  }

  private endFlow(state: 'completed' | 'failed' | 'timedOut' | 'cancelled', errorCode: string | null): void {
    if (!this.flow) return;
    const flowId = this.flow.id;
    this.timers.clearTimeout(this.flow.timer);
    this.flow = null;
    if (state === 'completed') {
      this.account = this.signedInAccount(this.account.rev + 1);
      this.emit('account-changed', this.account);
    }
    this.emit('auth-flow', { flowId, state, errorCode });
  }

  private setAccount(view: AccountView): AccountView {
    this.account = { ...view, rev: this.account.rev + 1 };
    this.emit('account-changed', this.account);
    return this.account;
  }

  private makeCommands(): Record<string, Command> {
    const bootstrap = () => ({
      info: this.info,
      status: this.status, stats: this.stats, settings: this.settings, bindings: this.bindings, account: this.account, engines: this.engines,
    });
    const nothing = () => null;
    return {
      app_bootstrap: bootstrap,
      status_get: () => this.status,
      stats_get: () => this.stats,
      settings_get: () => this.settings,
      account_get: () => this.account,
      bindings_get: () => this.bindings,
      // The program's twenty presets.
      bindings_presets: () =>
        ['Mouse5', 'Mouse4', 'Mouse3', ...Array.from({ length: 12 }, (_, i) => `F${13 + i}`), 'ControlRight', 'AltRight', 'Pause', 'ScrollLock', 'Ctrl+Alt+Space'].map((input) => ({
          id: input.replace(/\+/g, '').replace(/^./, (c) => c.toLowerCase()),
          input,
          recommended: input === 'Mouse5' || input === 'ControlRight',
        })),
      audio_devices_list: () => MICROPHONES,
      engines_catalog: () => CATALOG,
      engines_local_status: () => this.engines,
      app_window_control: nothing,
      app_open_external: nothing,
      widget_reset_position: nothing,
      'shell:window_start_drag': nothing,
      'shell:window_toggle_maximize': nothing,
      app_quit: () => ({ state: 'quitting', reason: null }),

      settings_update: (args) => {
        if (args.expectedRevision !== this.settings.revision) fail('conflict', 'settings revision mismatch', { revision: this.settings.revision });
        const patch = (args.patch ?? {}) as Record<string, Record<string, unknown>>;
        const instructions = patch.polish?.customInstructions;
        if (typeof instructions === 'string' && ([...instructions.normalize('NFC')].length > 2000 || CONTROL.test(instructions))) {
          fail('invalid_argument', 'value out of range', { field: 'polish.customInstructions', limit: '0..=2000 chars, NFC, no control characters' });
        }
        const gain = patch.microphone?.gainPercent;
        if (typeof gain === 'number' && (gain < 25 || gain > 300)) {
          fail('invalid_argument', 'value out of range', { field: 'microphone.gainPercent', limit: '25..=300' });
        }
        return this.saveSettings(patch);
      },

      takes_list: (args) => {
        const query = typeof args.query === 'string' ? fold(args.query) : '';
        const limit = typeof args.limit === 'number' ? args.limit : 50;
        const offset = typeof args.cursor === 'string' && /^\d+$/.test(args.cursor) ? Number(args.cursor) : 0;
        const found = this.takes.filter((t) => !query || fold(`${t.text ?? ''} ${t.originalText ?? ''}`).includes(query));
        const page = found.slice(offset, offset + limit);
        const next = offset + limit < found.length ? String(offset + limit) : null;
        return { items: page.map((t) => this.takeRow(t)), nextCursor: next, total: found.length };
      },
      takes_delete: (args) => {
        const ids = new Set(args.ids as string[]);
        // Takes still being processed stay, as in the program.
        const busy = (t: SampleTake) => t.status === 'transcribing' || t.polish?.state === 'pending';
        const chosen = this.takes.filter((t) => ids.has(t.id));
        const skippedActive = chosen.filter(busy).length;
        this.takes = this.takes.filter((t) => !ids.has(t.id) || busy(t));
        const deleted = chosen.length - skippedActive;
        // As in the program: nothing deleted, nothing announced.
        if (deleted > 0) this.emit('takes-changed', { reason: 'deleted' });
        return { deleted, skippedActive };
      },
      takes_copy: (args) => {
        // Without an original the program copies the final text.
        this.findTake(args.id);
        return null;
      },
      takes_retry: (args) => {
        const t = this.findTake(args.id);
        if (t.status === 'transcribing') return { attemptNo: t.attempts, tierSubstituted: false };
        if (!t.audioAvailable) fail('audio_missing', 'The audio file is missing');
        if (!this.transcriptionAvailable()) fail('unsupported', 'No engine can transcribe right now');
        const tierId = this.voice().localTier;
        t.status = 'transcribing';
        t.attempts += 1;
        t.errorCode = null;
        const tier = this.tier(tierId);
        if (tier) tier.inUse = true;
        this.emit('takes-changed', { reason: 'updated' });
        this.timers.setTimeout(() => {
          const text = t.language === 'en' ? SENTENCE.en : SENTENCE.hu;
          Object.assign(t, { status: 'done', text, words: text.split(' ').length, tier: tierId, delivery: 'notInserted' });
          if (tier) tier.inUse = false;
          const words = this.stats.words + t.words;
          const seconds = this.stats.speakingSeconds + Math.round(t.durationMs / 1000);
          this.stats = { ...this.stats, words, speakingSeconds: seconds, averageWpm: seconds > 0 ? (words * 60) / seconds : 0 };
          this.emit('takes-changed', { reason: 'updated' });
          this.emit('stats-changed', this.stats);
        }, DELAYS.retry);
        return { attemptNo: t.attempts, tierSubstituted: false };
      },
      takes_polish_retry: (args) => {
        const t = this.findTake(args.id);
        if (t.polish?.state === 'pending') return { attemptNo: t.polishAttempts };
        if (!t.polish) fail('invalid_argument', 'AI Polish never ran on this take');
        if (this.account.cloudAccess !== 'allowed') fail('unsupported', 'AI Polish is not available for this account');
        t.polish = { ...t.polish, state: 'pending', reason: null };
        t.polishAttempts += 1;
        this.emit('takes-changed', { reason: 'updated' });
        this.timers.setTimeout(() => {
          if (t.polish) t.polish = { ...t.polish, state: 'applied', creditsCharged: 1 };
          t.originalText ??= t.text;
          t.text = POLISHED;
          this.emit('takes-changed', { reason: 'updated' });
        }, DELAYS.polish);
        return { attemptNo: t.polishAttempts };
      },

      dictionary_list: (args) => {
        const query = typeof args.query === 'string' ? fold(args.query) : '';
        const state = args.state;
        const items = this.entries
          .filter((e) => e.kind === args.kind)
          .filter((e) => (state === 'deleted' ? e.deleted : !e.deleted && (state === 'all' || (state === 'active') === e.active)))
          .filter((e) => !query || [e.preferred, e.heard ?? '', e.category ?? '', ...e.aliases].some((f) => fold(f).includes(query)));
        if (args.sort === 'alpha') items.sort((a, b) => a.preferred.localeCompare(b.preferred, 'hu'));
        else {
          const key = args.sort === 'created' ? 'createdAt' : 'updatedAt';
          items.sort((a, b) => b[key].localeCompare(a[key]));
        }
        return { items, nextCursor: null, total: items.length };
      },
      dictionary_counts: () => {
        const live = this.entries.filter((e) => !e.deleted);
        return {
          words: live.filter((e) => e.kind === 'word').length,
          corrections: live.filter((e) => e.kind === 'correction').length,
          review: 0,
          deleted: this.entries.length - live.length,
        };
      },
      dictionary_create: (args) => {
        const entry = args.entry as Omit<SampleEntry, 'active' | 'deleted' | 'revision' | 'createdAt' | 'updatedAt'>;
        const known = this.entries.find((e) => e.id === entry.id);
        if (known) return known;
        const key = (e: { kind: string; preferred: string; heard: string | null }) => fold(e.kind === 'word' ? e.preferred : e.heard ?? '');
        if (this.entries.some((e) => !e.deleted && e.kind === entry.kind && key(e) === key(entry))) fail('conflict', 'Duplicate entry');
        const at = new Date(this.timers.now()).toISOString();
        const stored: SampleEntry = { ...entry, active: true, deleted: false, revision: 1, createdAt: at, updatedAt: at };
        this.entries.push(stored);
        return stored;
      },
      dictionary_update: (args) => {
        const entry = this.entries.find((e) => e.id === args.id && !e.deleted);
        if (!entry) fail('not_found', `No entry ${String(args.id)}`);
        if (args.expectedRevision !== entry.revision) fail('conflict', 'Revision mismatch');
        Object.assign(entry, args.patch, { revision: entry.revision + 1, updatedAt: new Date(this.timers.now()).toISOString() });
        return entry;
      },
      dictionary_bulk: (args) => {
        const ids = new Set(args.ids as string[]);
        const at = new Date(this.timers.now()).toISOString();
        let affected = 0;
        const touch = (e: SampleEntry, change: Partial<SampleEntry>) => {
          Object.assign(e, change, { revision: e.revision + 1, updatedAt: at });
          affected += 1;
        };
        for (const e of [...this.entries]) {
          if (!ids.has(e.id)) continue;
          if (args.op === 'activate' && !e.deleted && !e.active) touch(e, { active: true });
          else if (args.op === 'deactivate' && !e.deleted && e.active) touch(e, { active: false });
          else if (args.op === 'delete' && !e.deleted) touch(e, { deleted: true });
          else if (args.op === 'restore' && e.deleted) touch(e, { deleted: false });
          else if (args.op === 'purge' && e.deleted) {
            this.entries = this.entries.filter((x) => x !== e);
            affected += 1;
          }
        }
        return { affected, conflicts: [] };
      },
      dictionary_test: (args) => this.testDictionary(String(args.text ?? '')),

      bindings_check: (args) => this.bindingWarnings(String(args.action), String(args.input)),
      bindings_set: (args) => {
        const action = String(args.action);
        const slot = this.bindings.slots.find((s) => s.action === action);
        if (!slot) fail('invalid_argument', 'Unknown action');
        const input = args.input === null ? null : String(args.input).trim();
        if (input !== null) {
          const conflicts = this.bindingWarnings(action, input);
          if (conflicts.some((w) => w.severity === 'block') || (conflicts.length > 0 && !args.acceptWarnings)) {
            fail('conflict', 'Binding conflict', { conflicts });
          }
        }
        slot.input = input;
        slot.active = input !== null;
        this.bindings = { ...this.bindings, slots: this.bindings.slots.map((s) => ({ ...s })) };
        this.emit('bindings-changed', this.bindings);
        if (action === 'pushToTalk') {
          this.status = { ...this.status, pushToTalk: input };
          this.emit('status-changed', this.status);
        }
        return this.bindings;
      },
      bindings_capture_begin: (args) => {
        if (this.status.state === 'recording') fail('busy', 'Dictation in progress');
        this.endCapture(null, true);
        const id = this.nextCapture++;
        const stop = this.options.interactiveCapture ? this.listenForCapture(id) : () => undefined;
        this.capture = { id, action: String(args.action), stop };
        return { captureId: id, expiresAt: new Date(this.timers.now() + 30_000).toISOString() };
      },
      bindings_capture_cancel: () => {
        this.endCapture(null, true);
        return null;
      },
      bindings_set_paused: (args) => {
        const paused = Boolean(args.paused);
        this.bindings = { ...this.bindings, paused };
        this.status = { ...this.status, state: paused ? 'paused' : 'ready' };
        this.emit('status-changed', this.status);
        this.emit('bindings-changed', this.bindings);
        return this.bindings;
      },
      diag_hook_reinstall: () => {
        const hook = { ...this.bindings.hook, keyboardInstalled: true, mouseInstalled: true, reinstalls: this.bindings.hook.reinstalls + 1, lastReinstallReason: 'manual' };
        this.bindings = { ...this.bindings, hook };
        return hook;
      },

      engines_local_download: (args) => {
        const tier = this.tierOrFail(args.tierId);
        if (this.options.downloads === 'off') fail('unsupported', 'This build cannot download tiers');
        if (tier.state === 'installed') return tier;
        tier.state = 'downloading';
        this.enginesChanged();
        return tier;
      },
      engines_local_control: (args) => {
        const tier = this.tierOrFail(args.tierId);
        switch (args.action) {
          case 'setDefault':
            if (tier.state === 'installed') {
              this.saveSettings({ voice: { localTier: tier.tierId } });
              return tier;
            }
            if (this.options.downloads === 'off') fail('model_not_installed', 'Tier is not installed');
            Object.assign(tier, { state: 'downloading', becomesDefault: true });
            break;
          case 'pause':
            tier.state = 'paused';
            break;
          case 'resume':
            tier.state = 'downloading';
            break;
          case 'cancel':
            Object.assign(tier, { state: 'notInstalled', bytesDone: 0, becomesDefault: false });
            break;
          case 'delete':
            if (tier.inUse) fail('busy', 'Tier is in use');
            Object.assign(tier, { state: 'notInstalled', bytesDone: 0, loaded: false });
            break;
          default:
            break;
        }
        this.enginesChanged();
        return tier;
      },
      engines_local_runtime_action: (args) => {
        if (args.action === 'unload') {
          for (const t of this.engines.tiers) t.loaded = false;
          this.engines.runtime = { ...this.engines.runtime, device: null, realtimeFactor: null };
        } else {
          const tier = this.engines.tiers.find((t) => t.isDefault);
          if (!tier || tier.state !== 'installed') fail('not_found', 'The default tier is not installed');
          for (const t of this.engines.tiers) t.loaded = t === tier;
          this.engines.runtime = { available: true, device: 'cpu', gpu: 'unavailable', realtimeFactor: REALTIME_FACTORS[tier.tierId] ?? null, errorCode: null };
        }
        this.enginesChanged();
        return this.engines.runtime;
      },

      account_sign_in_begin: () => {
        if (!this.account.available) fail('unsupported', 'No account service in this build');
        if (this.account.signedIn) fail('conflict', 'Already signed in');
        const expiresAt = new Date(this.timers.now() + 10 * 60_000).toISOString();
        if (this.flow) return { flowId: this.flow.id, expiresAt };
        const id = `flow-${++this.flowCounter}`;
        const ending = this.options.signin;
        const timer = this.timers.setTimeout(() => {
          if (ending === 'fail') this.endFlow('failed', 'exchange_refused');
          else if (ending === 'timeout') this.endFlow('timedOut', null);
          else if (ending === 'cancel') this.endFlow('cancelled', 'denied_in_browser');
          else this.endFlow('completed', null);
        }, DELAYS.signIn);
        this.flow = { id, timer };
        this.emit('auth-flow', { flowId: id, state: 'waiting', errorCode: null });
        return { flowId: id, expiresAt };
      },
      account_sign_in_cancel: () => {
        this.endFlow('cancelled', null);
        return null;
      },
      account_sign_out: () => this.setAccount({ ...this.account, signedIn: false, user: null, plan: null, credits: null, cloudAccess: 'signInRequired', stale: false }),
      account_refresh: () => {
        if (!this.account.signedIn || this.account.stale || !this.account.credits) return this.account;
        return this.setAccount({ ...this.account, credits: { ...this.account.credits, updatedAt: new Date(this.timers.now()).toISOString() } });
      },

      updates_check: () => {
        this.emit('update-checked', { current: '0.2.0', available: this.update });
        return { current: '0.2.0', available: this.update };
      },
      updates_install: () => {
        if (!this.update) fail('not_found', 'no newer version');
        this.emit('update-installing', this.update);
        this.emit('update-progress', { downloaded: 5_000_000, total: 10_000_000 });
        return null;
      },
    };
  }

  private testDictionary(text: string) {
    const patterns: { from: string; to: string; entryId: string; kind: string }[] = [];
    for (const e of this.entries) {
      if (e.deleted || !e.active) continue;
      const spoken = e.kind === 'word' ? e.aliases : e.heard ? [e.heard] : [];
      for (const s of spoken) if (s) patterns.push({ from: s.toLowerCase(), to: e.preferred, entryId: e.id, kind: e.kind });
    }
    patterns.sort((a, b) => b.from.length - a.from.length);
    const word = /[\p{L}\p{N}]/u;
    let output = '';
    const matches: { start: number; end: number; entryId: string; kind: string }[] = [];
    const lower = text.toLowerCase();
    let i = 0;
    outer: while (i < text.length) {
      for (const p of patterns) {
        if (!lower.startsWith(p.from, i)) continue;
        const before = i > 0 ? text[i - 1] : '';
        const after = text[i + p.from.length] ?? '';
        if ((before && word.test(before)) || (after && word.test(after))) continue;
        matches.push({ start: output.length, end: output.length + p.to.length, entryId: p.entryId, kind: p.kind });
        output += p.to;
        i += p.from.length;
        continue outer;
      }
      output += text[i];
      i += 1;
    }
    return { output, matches };
  }

  private endCapture(input: string | null, cancelled: boolean): void {
    const capture = this.capture;
    if (!capture) return;
    this.capture = null;
    capture.stop();
    this.emit('binding-captured', { captureId: capture.id, action: capture.action, input, cancelled });
  }

  /** The browser's next key or extra mouse button ends the capture. */
  private listenForCapture(id: number): () => void {
    const target = globalThis as unknown as Window;
    if (typeof target.addEventListener !== 'function') return () => undefined;
    const modifiers = new Set(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight']);
    let alone: string | null = null;
    const held = (e: KeyboardEvent | MouseEvent) =>
      [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.metaKey && 'Win'].filter(Boolean) as string[];
    const onDown = (e: KeyboardEvent) => {
      if (this.capture?.id !== id) return;
      if (e.code === 'Escape') return this.endCapture(null, true);
      if (/^(Key[A-Z]|Digit[0-9]|Space)$/.test(e.code) && held(e).length === 0) return;
      if (modifiers.has(e.code)) {
        alone = e.code;
        return;
      }
      alone = null;
      e.preventDefault();
      this.endCapture([...held(e), e.code].join('+'), false);
    };
    const onUp = (e: KeyboardEvent) => {
      if (this.capture?.id === id && alone === e.code && e.code.endsWith('Right')) this.endCapture(e.code, false);
      alone = null;
    };
    const onMouse = (e: MouseEvent) => {
      const name = ({ 1: 'Mouse3', 3: 'Mouse4', 4: 'Mouse5' } as Record<number, string>)[e.button];
      if (this.capture?.id === id && name) this.endCapture(name, false);
    };
    target.addEventListener('keydown', onDown, true);
    target.addEventListener('keyup', onUp, true);
    target.addEventListener('mousedown', onMouse, true);
    return () => {
      target.removeEventListener('keydown', onDown, true);
      target.removeEventListener('keyup', onUp, true);
      target.removeEventListener('mousedown', onMouse, true);
    };
  }

  /** Makes an update available to the checks (tests, design reviews). */
  offerUpdate(version: string, notes = ''): void {
    this.update = { version, notes };
  }
}

export function createPreview(options: PreviewOptions, timers?: PreviewTimers): PreviewBackend {
  return new PreviewBackend(options, timers);
}
