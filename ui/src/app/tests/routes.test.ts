import { describe, expect, it, vi } from 'vitest';
import { parseHash, routeHref } from '../routes';
import { Router, type RouterHost } from '../router';
import { shortcutFor } from '../shortcuts';

describe('routes', () => {
  it.each([
    ['#/settings/voice', 'settings', 'voice'],
    ['#settings/voice', 'settings', 'voice'],
    ['settings/voice', 'settings', 'voice'],
    ['#/settings/unknown', 'settings', 'general'],
    ['#/settings', 'settings', 'general'],
    ['#/nowhere/voice', 'home', 'voice'],
    ['#/history', 'history', 'general'],
    ['#//history', 'home', 'general'],
    ['', 'home', 'general'],
    ['#/__proto__', 'home', 'general'],
  ])('%s', (hash, page, section) => {
    expect(parseHash(hash)).toEqual({ page, section });
  });

  it('links', () => {
    expect(routeHref('settings')).toBe('#/settings/general');
    expect(routeHref('settings', 'about')).toBe('#/settings/about');
    expect(routeHref('history', 'about')).toBe('#/history');
  });
});

/** A window stand-in: the hash, the history entries and the hash-change listener. */
function fakeHost(hash = '#/home') {
  const entries = [hash];
  let listener: (() => void) | null = null;
  const host: RouterHost & { entries: string[]; back(): void; type(hash: string): void } = {
    location: { hash },
    entries,
    history: {
      pushState: (_d, _u, url) => {
        entries.push(url);
        host.location.hash = url;
      },
      replaceState: (_d, _u, url) => {
        entries[entries.length - 1] = url;
        host.location.hash = url;
      },
    },
    addEventListener: (_t, l) => (listener = l),
    removeEventListener: () => (listener = null),
    back() {
      entries.pop();
      host.location.hash = entries[entries.length - 1];
      listener?.();
    },
    type(next: string) {
      entries.push(next);
      host.location.hash = next;
      listener?.();
    },
  };
  return host;
}

describe('router and guard', () => {
  it('navigates with a new history entry only when the hash differs', () => {
    const host = fakeHost('#/home');
    const router = new Router(host);
    router.navigate('#/history');
    router.navigate('#/history');
    expect(host.entries).toEqual(['#/home', '#/history']);
    expect(router.route).toEqual({ page: 'history', section: 'general' });
    router.navigate('#settings/nope');
    expect(host.location.hash).toBe('#/settings/general');
  });

  it('a blocking guard holds the target until it is confirmed or dropped', () => {
    const host = fakeHost('#/settings/general');
    const router = new Router(host);
    const discard = vi.fn();
    let blocking = true;
    router.setGuard({ isBlocking: () => blocking, discard });

    router.navigate('#/settings/general');
    expect(router.pendingHref).toBeNull();
    router.navigate('#/home');
    expect(router.pendingHref).toBe('#/home');
    expect(host.entries).toEqual(['#/settings/general']);
    router.cancelPending();
    expect(router.pendingHref).toBeNull();
    expect(router.route.page).toBe('settings');

    router.navigate('#/settings/voice');
    router.confirmPending();
    expect(discard).toHaveBeenCalledOnce();
    expect(router.route).toEqual({ page: 'settings', section: 'voice' });
    expect(host.entries).toEqual(['#/settings/general', '#/settings/voice']);

    blocking = false;
    router.navigate('#/home');
    expect(router.route.page).toBe('home');
  });

  it('back and a typed address are put back without a new entry while blocked', () => {
    const host = fakeHost('#/home');
    const router = new Router(host);
    router.navigate('#/settings/general');
    router.setGuard({ isBlocking: () => true, discard: () => undefined });
    host.back();
    expect(router.pendingHref).toBe('#/home');
    expect(host.location.hash).toBe('#/settings/general');
    expect(router.route.page).toBe('settings');
    router.cancelPending();
    host.type('#/dictionary');
    expect(router.pendingHref).toBe('#/dictionary');
    // The typed entry itself is turned back into the current link; nothing is added.
    expect(host.entries).toEqual(['#/settings/general', '#/settings/general']);
    router.setGuard(null);
    host.type('#/dictionary');
    expect(router.route.page).toBe('dictionary');
  });
});

describe('shortcuts', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'defaultPrevented', boolean>> = {}) => ({
    key: k, ctrlKey: true, altKey: false, shiftKey: false, metaKey: false, defaultPrevented: false, ...mods,
  });

  it.each([
    ['1', { kind: 'navigate', href: '#/home' }],
    ['2', { kind: 'navigate', href: '#/history' }],
    ['5', { kind: 'navigate', href: '#/settings/general' }],
    [',', { kind: 'navigate', href: '#/settings/general' }],
    ['b', { kind: 'toggleSidebar' }],
    ['B', { kind: 'toggleSidebar' }],
    ['6', null],
    ['f', null],
  ])('Ctrl+%s', (k, action) => {
    expect(shortcutFor(key(k), document)).toEqual(action);
  });

  it.each([
    [{ shiftKey: true }],
    [{ altKey: true }],
    [{ metaKey: true }],
    [{ ctrlKey: false }],
    [{ defaultPrevented: true }],
  ])('inert with %o', (mods) => {
    expect(shortcutFor(key('1', mods), document)).toBeNull();
    expect(shortcutFor(key('b', mods), document)).toBeNull();
  });

  it('inert under a modal dialog', () => {
    const dialog = document.createElement('div');
    dialog.setAttribute('aria-modal', 'true');
    document.body.append(dialog);
    try {
      expect(shortcutFor(key('b'), document)).toBeNull();
      expect(shortcutFor(key('1'), document)).toBeNull();
    } finally {
      dialog.remove();
    }
  });
});
