// The toast queue: duplicate suppression, the three newest kept, and the
// self-closing countdown of info and success toasts.

export type ToastTone = 'info' | 'success' | 'warning' | 'danger';

export interface ToastInput {
  tone: ToastTone;
  title: string;
  body?: string;
  /** Duplicate key; defaults to tone + ":" + title. */
  key?: string;
}

export interface Toast {
  seq: number;
  tone: ToastTone;
  title: string;
  body?: string;
  key: string;
}

/** Timer functions; the defaults are the page's own, tests use fake timers. */
export interface ToastTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const DUPLICATE_WINDOW_MS = 5000;
export const AUTO_CLOSE_MS = 6000;
export const MAX_TOASTS = 3;

const pageTimers: ToastTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function closesByItself(tone: ToastTone): boolean {
  return tone === 'info' || tone === 'success';
}

interface Entry {
  toast: Toast;
  timer: unknown;
  pointer: boolean;
  focus: boolean;
}

export class ToastQueue {
  private entries: Entry[] = [];
  private lastShown = new Map<string, number>();
  private listeners = new Set<(toasts: readonly Toast[]) => void>();
  private nextSeq = 1;
  private snapshot: readonly Toast[] = [];

  constructor(private readonly timers: ToastTimers = pageTimers) {}

  get toasts(): readonly Toast[] {
    return this.snapshot;
  }

  /** Shows a toast; returns it, or null when a toast with the same key was shown less than 5 s ago. */
  push(input: ToastInput): Toast | null {
    const now = this.timers.now();
    const key = input.key ?? `${input.tone}:${input.title}`;
    const shownAt = this.lastShown.get(key);
    if (shownAt !== undefined && now - shownAt < DUPLICATE_WINDOW_MS) return null;
    this.forgetOldKeys(now);
    this.lastShown.set(key, now);

    const toast: Toast = { seq: this.nextSeq++, tone: input.tone, title: input.title, key };
    if (input.body !== undefined) toast.body = input.body;
    const entry: Entry = { toast, timer: null, pointer: false, focus: false };
    this.entries.push(entry);
    while (this.entries.length > MAX_TOASTS) this.stopTimer(this.entries.shift()!);
    this.startTimer(entry);
    this.publish();
    return toast;
  }

  dismiss(seq: number): void {
    const index = this.entries.findIndex((e) => e.toast.seq === seq);
    if (index < 0) return;
    this.stopTimer(this.entries[index]);
    this.entries.splice(index, 1);
    this.publish();
  }

  /** The pointer is over the toast, or the focus is in it: its countdown stops until both are gone. */
  hold(seq: number, cause: 'pointer' | 'focus', held: boolean): void {
    const entry = this.entries.find((e) => e.toast.seq === seq);
    if (!entry || entry[cause] === held) return;
    entry[cause] = held;
    if (entry.pointer || entry.focus) this.stopTimer(entry);
    else this.startTimer(entry);
  }

  subscribe(listener: (toasts: readonly Toast[]) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Stops every countdown (the area is going away). */
  dispose(): void {
    for (const entry of this.entries) this.stopTimer(entry);
    this.listeners.clear();
  }

  private startTimer(entry: Entry): void {
    if (!closesByItself(entry.toast.tone) || entry.timer !== null) return;
    entry.timer = this.timers.setTimeout(() => {
      entry.timer = null;
      this.dismiss(entry.toast.seq);
    }, AUTO_CLOSE_MS);
  }

  private stopTimer(entry: Entry): void {
    if (entry.timer === null) return;
    this.timers.clearTimeout(entry.timer);
    entry.timer = null;
  }

  private forgetOldKeys(now: number): void {
    for (const [key, at] of this.lastShown) if (now - at >= DUPLICATE_WINDOW_MS) this.lastShown.delete(key);
  }

  private publish(): void {
    this.snapshot = this.entries.map((e) => e.toast);
    for (const listener of this.listeners) listener(this.snapshot);
  }
}
