// The router: the route in the location hash, the navigation guard and its pending target.
import { hrefOf, parseHash, sameRoute, type Route } from './routes';

/** Registered by a page that holds an unsaved edit. */
export interface NavigationGuard {
  isBlocking(): boolean;
  discard(): void;
}

export interface RouterHost {
  readonly location: { hash: string };
  readonly history: { pushState(data: unknown, unused: string, url: string): void; replaceState(data: unknown, unused: string, url: string): void };
  addEventListener(type: 'hashchange', listener: () => void): void;
  removeEventListener(type: 'hashchange', listener: () => void): void;
}

export class Router {
  private current: Route;
  private pending: string | null = null;
  private guard: NavigationGuard | null = null;
  private listeners = new Set<() => void>();
  private changes = 0;
  private readonly onHashChange = () => this.followHash();

  constructor(private readonly host: RouterHost) {
    this.current = parseHash(host.location.hash);
    host.addEventListener('hashchange', this.onHashChange);
  }

  dispose(): void {
    this.host.removeEventListener('hashchange', this.onHashChange);
    this.listeners.clear();
  }

  get route(): Route {
    return this.current;
  }

  get pendingHref(): string | null {
    return this.pending;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Counts the published changes: a subscriber that came late sees what it missed. */
  get version(): number {
    return this.changes;
  }

  setGuard(guard: NavigationGuard | null): void {
    this.guard = guard;
  }

  private blocked(target: Route): boolean {
    return !sameRoute(target, this.current) && this.guard !== null && this.guard.isBlocking();
  }

  navigate(href: string): void {
    const target = parseHash(href);
    if (this.blocked(target)) {
      this.pending = href;
      this.publish();
      return;
    }
    const hash = hrefOf(target);
    if (this.host.location.hash !== hash) this.host.history.pushState(null, '', hash);
    this.current = target;
    this.publish();
  }

  /** The browser's back and forward, or a typed address. */
  private followHash(): void {
    const hash = this.host.location.hash;
    const target = parseHash(hash);
    if (this.blocked(target)) {
      this.pending = hash;
      this.host.history.replaceState(null, '', hrefOf(this.current));
      this.publish();
      return;
    }
    if (sameRoute(target, this.current)) return;
    this.current = target;
    this.publish();
  }

  /** Discards the guarded edit and goes to the pending target. */
  confirmPending(): void {
    const href = this.pending;
    if (href === null) return;
    this.pending = null;
    this.guard?.discard();
    const target = parseHash(href);
    const hash = hrefOf(target);
    if (this.host.location.hash !== hash) this.host.history.pushState(null, '', hash);
    this.current = target;
    this.publish();
  }

  cancelPending(): void {
    if (this.pending === null) return;
    this.pending = null;
    this.publish();
  }

  private publish(): void {
    this.changes += 1;
    for (const listener of [...this.listeners]) listener();
  }
}
