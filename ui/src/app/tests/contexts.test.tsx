import { act } from '@testing-library/preact';
import { render, type JSX } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { ClientState } from '../../state/client_state';
import { bootstrap, ScriptedDeps } from '../../state/tests/fixtures';
import { ClientContext, RouterContext, useClient, useRouter } from '../contexts';
import { Router, type RouterHost } from '../router';

/** A location whose hash the test changes, firing hashchange at once. */
function testHost(hash: string) {
  const listeners = new Set<() => void>();
  const host: RouterHost = {
    location: { hash },
    history: {
      pushState: (_d, _u, url) => void (host.location.hash = url),
      replaceState: (_d, _u, url) => void (host.location.hash = url),
    },
    addEventListener: (_t, listener) => void listeners.add(listener),
    removeEventListener: (_t, listener) => void listeners.delete(listener),
  };
  const change = (next: string) => {
    host.location.hash = next;
    for (const listener of [...listeners]) listener();
  };
  return { host, change };
}

function RouteText() {
  const router = useRouter();
  return <span>{`${router.route.page}/${router.route.section} ${router.pendingHref ?? '-'}`}</span>;
}

function RevisionText() {
  return <span>{`revision ${useClient().confirmed.revision}`}</span>;
}

/** Runs `action` in a layout effect: after the first render is on screen, before the page's effects run. */
function Before({ action }: { action: () => void }) {
  useLayoutEffect(action, []);
  return null;
}

let container: HTMLElement;
afterEach(() => {
  act(() => render(null, container));
});

function mount(tree: JSX.Element) {
  container = document.createElement('div');
  act(() => render(tree, container));
}

describe('useRouter', () => {
  it.each([
    ['a hash change', ['#/history'], 'history/general -'],
    ['two hash changes', ['#/history', '#/settings/voice'], 'settings/voice -'],
  ])('%s right after the first render: none is lost', (_name, hashes, shown) => {
    const { host, change } = testHost('#/home');
    const router = new Router(host);
    mount(
      <RouterContext.Provider value={router}>
        <RouteText />
        <Before action={() => hashes.forEach(change)} />
      </RouterContext.Provider>,
    );
    expect(container.textContent).toBe(shown);
  });

  it('renders again on each later route and pending-target change, and stops after unmounting', () => {
    const { host, change } = testHost('#/home');
    const router = new Router(host);
    router.setGuard({ isBlocking: () => true, discard: () => undefined });
    let subscribed = 0;
    const subscribe = router.subscribe.bind(router);
    router.subscribe = (listener) => {
      subscribed += 1;
      const off = subscribe(listener);
      return () => {
        subscribed -= 1;
        off();
      };
    };
    mount(
      <RouterContext.Provider value={router}>
        <RouteText />
      </RouterContext.Provider>,
    );
    expect(subscribed).toBe(1);
    expect(container.textContent).toBe('home/general -');
    act(() => change('#/dictionary'));
    expect(container.textContent).toBe('home/general #/dictionary');
    act(() => router.confirmPending());
    expect(container.textContent).toBe('dictionary/general -');
    act(() => render(null, container));
    expect(subscribed).toBe(0);
  });
});

describe('useClient', () => {
  it('a client change right after the first render is not lost', () => {
    const client = new ClientState(bootstrap(), new ScriptedDeps());
    const next = structuredClone(bootstrap().settings);
    next.revision = 9;
    mount(
      <ClientContext.Provider value={client}>
        <RevisionText />
        <Before action={() => client.acceptSettings(next)} />
      </ClientContext.Provider>,
    );
    expect(container.textContent).toBe('revision 9');
    act(() => client.acceptSettings({ ...next, revision: 10 }));
    expect(container.textContent).toBe('revision 10');
  });
});
