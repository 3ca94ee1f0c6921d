// The binding rows' conversation with the program: capture, check and save.
import { isIpcError } from '../../bridge/bridge';
import type { BindingAction, BindingsView } from '../../state/types';

export type Severity = 'block' | 'warn';
export type WarningKind = 'sameAsOtherSlot' | 'osReserved' | 'printableKey' | 'altGrCollision' | 'commonAppShortcut';

export interface BindingWarning {
  severity: Severity;
  kind: WarningKind;
  otherAction: BindingAction | null;
}

export interface CaptureAnswer {
  captureId: number;
  expiresAt: string;
}

export interface CapturedEvent {
  captureId: number;
  action: string;
  input: string | null;
  cancelled: boolean;
}

export type RowState =
  | { kind: 'idle'; error?: string; saved?: string }
  | { kind: 'starting' }
  | { kind: 'capturing'; captureId: number; expiresAt: number }
  | { kind: 'checking'; input: string }
  | { kind: 'warning'; input: string; warnings: BindingWarning[] }
  | { kind: 'blocked'; input: string; warnings: BindingWarning[] };

export interface CaptureDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Wall-clock milliseconds, the clock the program's expiry is written in. */
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setBindings(view: BindingsView): void;
}

export const FALLBACK_EXPIRY_MS = 30_000;
/** An event this close to the expiry reads as the program's own time-out. */
export const LATE_EVENT_MS = 1500;

const IDLE: RowState = { kind: 'idle' };

/** The held modifiers and the key's code, as the page writes a captured key. */
export function pageCaptureText(event: Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>): string | null {
  if (!/^(Key[A-Z]|Digit[0-9]|Space)$/.test(event.code)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('ControlLeft');
  if (event.altKey) parts.push('AltLeft');
  if (event.shiftKey) parts.push('ShiftLeft');
  if (event.metaKey) parts.push('MetaLeft');
  parts.push(event.code);
  return parts.join('+');
}

export class CaptureRows {
  private rows = new Map<BindingAction, RowState>();
  private timers = new Map<BindingAction, unknown>();
  /** "binding-captured" events that came while a row was starting, by capture id. */
  private early = new Map<number, CapturedEvent>();
  private listeners = new Set<() => void>();
  private gone = false;

  constructor(private readonly deps: CaptureDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  state(action: BindingAction): RowState {
    return this.rows.get(action) ?? IDLE;
  }

  /** The row capturing right now, if any. */
  capturing(): BindingAction | null {
    for (const [action, row] of this.rows) if (row.kind === 'capturing') return action;
    return null;
  }

  private set(action: BindingAction, row: RowState): void {
    this.rows.set(action, row);
    for (const listener of [...this.listeners]) listener();
  }

  private stopTimer(action: BindingAction): void {
    const timer = this.timers.get(action);
    if (timer !== undefined) this.deps.clearTimeout(timer);
    this.timers.delete(action);
  }

  private cancelCapture(captureId: number): void {
    this.deps.invoke('bindings_capture_cancel', { captureId }).catch((failure: unknown) => console.warn('Cancelling a capture failed', failure));
  }

  async change(action: BindingAction): Promise<void> {
    this.early.clear();
    this.set(action, { kind: 'starting' });
    let answer: CaptureAnswer;
    try {
      answer = await this.deps.invoke<CaptureAnswer>('bindings_capture_begin', { action });
    } catch (failure) {
      if (this.gone) return;
      if (this.state(action).kind !== 'starting') return;
      let error = 'binding.saveFailed';
      if (isIpcError(failure, 'busy')) error = 'binding.busy';
      else if (isIpcError(failure, 'hook_unavailable')) error = 'binding.hookUnavailable';
      else console.warn('Starting a binding capture failed', failure);
      this.set(action, { kind: 'idle', error });
      return;
    }
    if (!answer || typeof answer.captureId !== 'number') {
      console.warn('Starting a binding capture failed', 'malformed answer');
      if (!this.gone && this.state(action).kind === 'starting') this.set(action, { kind: 'idle', error: 'binding.saveFailed' });
      return;
    }
    if (this.gone || this.state(action).kind !== 'starting') {
      this.cancelCapture(answer.captureId);
      return;
    }
    const parsed = typeof answer.expiresAt === 'string' ? Date.parse(answer.expiresAt) : NaN;
    const expiresAt = Number.isFinite(parsed) ? parsed : this.deps.now() + FALLBACK_EXPIRY_MS;
    this.set(action, { kind: 'capturing', captureId: answer.captureId, expiresAt });
    const early = this.early.get(answer.captureId);
    this.early.delete(answer.captureId);
    if (early) {
      this.onCaptured(early);
      return;
    }
    const timer = this.deps.setTimeout(() => {
      const row = this.state(action);
      if (row.kind !== 'capturing' || row.captureId !== answer.captureId) return;
      this.timers.delete(action);
      this.cancelCapture(answer.captureId);
      this.set(action, { kind: 'idle', error: 'binding.timedOut' });
    }, Math.max(0, expiresAt - this.deps.now()));
    this.timers.set(action, timer);
  }

  onCaptured(event: CapturedEvent): void {
    for (const [action, row] of this.rows) {
      if (row.kind === 'starting') {
        this.early.set(event.captureId, event);
        return;
      }
      if (row.kind !== 'capturing' || row.captureId !== event.captureId) continue;
      this.stopTimer(action);
      if (event.input !== null && !event.cancelled) {
        void this.check(action, event.input);
        return;
      }
      const late = this.deps.now() >= row.expiresAt - LATE_EVENT_MS;
      this.set(action, late ? { kind: 'idle', error: 'binding.timedOut' } : IDLE);
      return;
    }
  }

  /** A key the page takes itself while capturing; true when consumed. */
  takeKey(action: BindingAction, input: string): void {
    const row = this.state(action);
    if (row.kind !== 'capturing') return;
    this.stopTimer(action);
    this.cancelCapture(row.captureId);
    void this.check(action, input);
  }

  /** Escape, the capture box's "Cancel", or the row going away. */
  cancel(action: BindingAction): void {
    const row = this.state(action);
    if (row.kind !== 'starting' && row.kind !== 'capturing') return;
    this.stopTimer(action);
    if (row.kind === 'capturing') this.cancelCapture(row.captureId);
    this.set(action, IDLE);
  }

  /** Back to idle from a warning. */
  dismiss(action: BindingAction): void {
    this.set(action, IDLE);
  }

  async check(action: BindingAction, input: string): Promise<void> {
    this.set(action, { kind: 'checking', input });
    let warnings: BindingWarning[];
    try {
      warnings = await this.deps.invoke<BindingWarning[]>('bindings_check', { action, input });
      if (!Array.isArray(warnings)) throw new Error('malformed warnings');
    } catch (failure) {
      console.warn('Checking a binding failed', failure);
      if (!this.gone) this.set(action, { kind: 'idle', error: 'binding.saveFailed' });
      return;
    }
    if (this.gone) return;
    const blocking = warnings.filter((w) => w.severity === 'block');
    if (blocking.length > 0) this.set(action, { kind: 'blocked', input, warnings: blocking });
    else if (warnings.length > 0) this.set(action, { kind: 'warning', input, warnings });
    else await this.save(action, input, false);
  }

  async save(action: BindingAction, input: string | null, acceptWarnings: boolean): Promise<void> {
    if (input !== null) this.set(action, { kind: 'checking', input });
    try {
      const view = await this.deps.invoke<BindingsView>('bindings_set', { action, input, acceptWarnings });
      if (!view || !Array.isArray(view.slots)) throw new Error('malformed bindings view');
      this.deps.setBindings(view);
      if (!this.gone) this.set(action, { kind: 'idle', saved: input ?? '' });
    } catch (failure) {
      if (this.gone) return;
      if (isIpcError(failure, 'conflict')) {
        const details = (failure as { details?: { conflicts?: BindingWarning[] } }).details;
        const conflicts = Array.isArray(details?.conflicts) ? details.conflicts : [];
        const blocking = conflicts.filter((w) => w.severity === 'block');
        const shown = input ?? '';
        if (input !== null && blocking.length > 0) this.set(action, { kind: 'blocked', input: shown, warnings: blocking });
        else if (acceptWarnings) this.set(action, { kind: 'blocked', input: shown, warnings: conflicts });
        else this.set(action, { kind: 'warning', input: shown, warnings: conflicts });
        return;
      }
      console.warn('Saving a binding failed', failure);
      this.set(action, { kind: 'idle', error: isIpcError(failure, 'hook_unavailable') ? 'binding.hookUnavailable' : 'binding.saveFailed' });
    }
  }

  /** The page goes away: running captures are cancelled. */
  dispose(): void {
    for (const action of [...this.rows.keys()]) this.cancel(action);
    this.gone = true;
    this.listeners.clear();
  }
}
