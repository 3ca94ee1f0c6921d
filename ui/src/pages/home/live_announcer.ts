// Announces newly committed live text politely, at most once every 3 s.

export interface LiveRecord {
  takeId: string;
  committed: string;
  tentative: string;
  final: boolean;
}

export const ANNOUNCE_EVERY_MS = 3000;

/**
 * Each announcement is the part of `committed` beyond what was announced for
 * the same take, trimmed. A running record waits for the 3 s since the last
 * announcement and then speaks from the newest record; a final one speaks at
 * once. The region is never cleared, so nothing read is cut off.
 */
export class LiveAnnouncer {
  private newest: LiveRecord | null = null;
  private take: string | null = null;
  private length = 0;
  private lastAt = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly say: (text: string) => void, private readonly now: () => number = () => Date.now()) {}

  push(record: LiveRecord): void {
    this.newest = record;
    if (record.final) {
      this.stop();
      this.announce();
      return;
    }
    if (this.timer !== null) return;
    const wait = this.lastAt + ANNOUNCE_EVERY_MS - this.now();
    if (wait <= 0) {
      this.announce();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.announce();
    }, wait);
  }

  dispose(): void {
    this.stop();
  }

  private stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private announce(): void {
    const record = this.newest;
    if (!record) return;
    if (record.takeId !== this.take) {
      this.take = record.takeId;
      this.length = 0;
    }
    const part = record.committed.slice(this.length).trim();
    this.length = Math.max(this.length, record.committed.length);
    if (part === '') return;
    this.lastAt = this.now();
    this.say(part);
  }
}
