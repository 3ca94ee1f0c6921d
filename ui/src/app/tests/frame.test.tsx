import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useEffect } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type BridgeTransport, type EventMessage } from '../../bridge/bridge';
import { bootstrap, flush } from '../../state/tests/fixtures';
import type { Bootstrap } from '../../state/types';
import { App, callBootstrap } from '../app';
import { useRouter } from '../contexts';
import { PageHeader, type PageTable } from '../frame';
import { PAGES, type Page } from '../routes';
import { SIDEBAR_KEY } from '../sidebar_store';

/** Pages of nothing but their header, so the frame is tested alone; `own` replaces some. */
function headerPages(own: Partial<PageTable> = {}): PageTable {
  const header = (page: Page) => () => (
    <div class="ql-page">
      <PageHeader page={page} />
    </div>
  );
  return { ...(Object.fromEntries(PAGES.map((p) => [p, header(p)])) as PageTable), ...own };
}

/** A bridge answering from a table; listeners kept for emitting. */
function testBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<number, { event: string; handler: (m: EventMessage) => void }>();
  let next = 1;
  const transport: BridgeTransport = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw { code: 'unsupported', message: `no ${cmd}` };
      return answer(args);
    },
    listen: async (event, handler) => {
      listeners.set(next, { event, handler });
      return next++;
    },
    unlisten: async (_e, id) => void listeners.delete(id),
  };
  const emit = (event: string, payload: unknown) => {
    for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
  };
  return { transport, calls, emit };
}

function hungarian(): Bootstrap {
  const boot = bootstrap();
  boot.settings.settings.appearance = { theme: 'dark', uiLanguage: 'hu', reduceMotion: 'system' };
  return boot;
}

let remove: () => void;
beforeEach(() => {
  window.location.hash = '#/home';
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  remove?.();
});

async function start(answers: Record<string, (args: Record<string, unknown>) => unknown>, own: Partial<PageTable> = {}) {
  const bridge = testBridge(answers);
  remove = installBridge(bridge.transport);
  render(<App first={callBootstrap()} pages={headerPages(own)} />);
  await act(flush);
  return bridge;
}

const heading = () => screen.getByRole('heading', { level: 1 }).textContent;
const ctrl = (key: string, extra: Record<string, boolean> = {}) => fireEvent.keyDown(window, { key, ctrlKey: true, ...extra });

describe('start-up gate', () => {
  it('the error block is English under "hu" and "Try again" starts anew', async () => {
    let fail = true;
    const boot = hungarian();
    await start({ app_bootstrap: () => (fail ? Promise.reject({ code: 'internal', message: 'x' }) : boot) });
    expect(screen.getByRole('heading').textContent).toBe("Quillora didn't load");
    screen.getByText('The background process didn\u2019t respond. Try again; if it keeps happening, restart the app.'.replace('\u2019', "'"));
    fail = false;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    });
    await act(flush);
    expect(heading()).toBe('Kezdőlap');
    expect(document.documentElement.lang).toBe('hu');
  });
});

describe('frame', () => {
  it('shortcuts, sidebar links and the document title', async () => {
    await start({ app_bootstrap: () => bootstrap() });
    expect(heading()).toBe('Home');
    await act(async () => void ctrl('2'));
    expect(heading()).toBe('History');
    expect(window.location.hash).toBe('#/history');
    expect(document.title).toBe('History – Quillora');
    expect(document.activeElement?.textContent).toBe('History');
    await act(async () => void ctrl('1', { shiftKey: true }));
    await act(async () => void ctrl('1', { altKey: true }));
    expect(heading()).toBe('History');
    await act(async () => void ctrl(','));
    expect(window.location.hash).toBe('#/settings/general');
    await act(async () => {
      fireEvent.click(screen.getByRole('link', { name: 'Dictionary' }));
    });
    expect(heading()).toBe('Dictionary');
    expect(screen.getByRole('link', { name: 'Dictionary' }).getAttribute('aria-current')).toBe('page');
  });

  it('Ctrl+B collapses the sidebar and stores it; a stored "1" starts collapsed', async () => {
    await start({ app_bootstrap: () => bootstrap() });
    const nav = () => screen.getByRole('navigation', { name: 'Main navigation' });
    expect(nav().className).not.toContain('collapsed');
    await act(async () => void ctrl('b'));
    expect(nav().className).toContain('collapsed');
    expect(localStorage.getItem(SIDEBAR_KEY)).toBe('1');
    cleanup();
    await start({ app_bootstrap: () => bootstrap() });
    expect(nav().className).toContain('collapsed');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Expand sidebar' }));
    });
    expect(localStorage.getItem(SIDEBAR_KEY)).toBe('0');
  });

  it('the back and forward mouse buttons are suppressed', async () => {
    await start({ app_bootstrap: () => bootstrap() });
    for (const button of [3, 4]) {
      const up = new MouseEvent('mouseup', { button, bubbles: true, cancelable: true });
      document.body.dispatchEvent(up);
      expect(up.defaultPrevented).toBe(true);
    }
    const seen: string[] = [];
    const note = (e: Event) => seen.push(e.type);
    const types = ['mousedown', 'mouseup', 'auxclick', 'click'];
    types.forEach((t) => document.addEventListener(t, note));
    const send = (type: string, init: MouseEventInit) => document.body.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
    // WebKitGTK: the extra buttons arrive as button 0 with nothing held, then an auxclick.
    send('mousedown', { button: 0, buttons: 0 });
    send('mouseup', { button: 0, buttons: 0 });
    send('auxclick', { button: 0, buttons: 0 });
    expect(seen).toEqual([]);
    // A primary click goes through, also right after.
    send('mousedown', { button: 0, buttons: 1 });
    send('mouseup', { button: 0, buttons: 0 });
    send('click', { button: 0, buttons: 0 });
    expect(seen).toEqual(['mousedown', 'mouseup', 'click']);
    types.forEach((t) => document.removeEventListener(t, note));
  });

  it('the title bar calls the window controls and the drag region the shell', async () => {
    const bridge = await start({ app_bootstrap: () => bootstrap(), app_window_control: () => null, 'shell:window_start_drag': () => null, 'shell:window_toggle_maximize': () => null });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
      fireEvent.click(screen.getByRole('button', { name: 'Close to tray' }));
      fireEvent.mouseDown(document.querySelector('.ql-titlebar-stretch')!, { button: 0, buttons: 1, detail: 1 });
      fireEvent.mouseDown(document.querySelector('.ql-titlebar-stretch')!, { button: 0, buttons: 1, detail: 2 });
      fireEvent.mouseDown(screen.getByRole('button', { name: 'Minimize' }), { button: 0, buttons: 1, detail: 1 });
    });
    expect(bridge.calls.slice(1)).toEqual([
      { cmd: 'app_window_control', args: { action: 'minimize' } },
      { cmd: 'app_window_control', args: { action: 'close' } },
      { cmd: 'shell:window_start_drag', args: {} },
      { cmd: 'shell:window_toggle_maximize', args: {} },
    ]);
  });

  it('the close button says "Quit Quillora" without a tray host and follows "tray-host-changed", in both languages', async () => {
    const noHost = () => {
      const boot = bootstrap();
      boot.info.trayHost = false;
      return boot;
    };
    const bridge = await start({ app_bootstrap: noHost, app_window_control: () => null });
    expect(screen.queryByRole('button', { name: 'Close to tray' })).toBeNull();
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Quit Quillora' })));
    expect(bridge.calls.slice(1)).toEqual([{ cmd: 'app_window_control', args: { action: 'close' } }]);
    await act(async () => bridge.emit('tray-host-changed', { present: true }));
    expect(screen.getByRole('button', { name: 'Close to tray' }).getAttribute('title')).toBe('Close to tray');
    await act(async () => bridge.emit('tray-host-changed', { present: false }));
    expect(screen.getByRole('button', { name: 'Quit Quillora' })).toBeTruthy();
    cleanup();
    remove();
    await start({
      app_bootstrap: () => {
        const boot = hungarian();
        boot.info.trayHost = false;
        return boot;
      },
    });
    expect(screen.getByRole('button', { name: 'Kilépés a Quillorából' })).toBeTruthy();
  });

  it('a new interface language from the program relabels the frame without moving the focus', async () => {
    const bridge = await start({ app_bootstrap: () => bootstrap() });
    const link = screen.getByRole('link', { name: 'History' });
    link.focus();
    const next = bootstrap().settings;
    next.revision = 5;
    next.settings.appearance = { theme: 'dark', uiLanguage: 'hu', reduceMotion: 'system' };
    await act(async () => bridge.emit('settings-changed', next));
    expect(heading()).toBe('Kezdőlap');
    expect(document.title).toBe('Kezdőlap – Quillora');
    expect(document.documentElement.lang).toBe('hu');
    expect(document.activeElement).toBe(screen.getByRole('link', { name: 'Előzmények' }));
  });

  it('the "navigate" event opens the page', async () => {
    const bridge = await start({ app_bootstrap: () => bootstrap() });
    await act(async () => bridge.emit('navigate', { page: 'settings', section: 'voice' }));
    expect(window.location.hash).toBe('#/settings/voice');
  });
});

describe('the leave dialog', () => {
  let discard: ReturnType<typeof vi.fn>;
  function GuardedSettings() {
    const router = useRouter();
    useEffect(() => {
      router.setGuard({ isBlocking: () => true, discard });
      return () => router.setGuard(null);
    }, [router]);
    return <h1 tabIndex={-1}>Settings</h1>;
  }

  beforeEach(() => {
    discard = vi.fn();
    window.location.hash = '#/settings/general';
  });

  const dialogOpen = () => screen.queryByRole('alertdialog') !== null;
  const keep = async () => {
    expect(dialogOpen()).toBe(true);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Keep editing' }));
    });
    expect(dialogOpen()).toBe(false);
    expect(window.location.hash).toBe('#/settings/general');
  };

  it('Ctrl+1, a sidebar link, back and the footer button all ask first', async () => {
    await start({ app_bootstrap: () => bootstrap() }, { settings: GuardedSettings });
    await act(async () => void ctrl('1'));
    // Shortcuts stay quiet under the dialog.
    await act(async () => void ctrl('b'));
    expect(screen.getByRole('navigation').className).not.toContain('collapsed');
    await keep();
    await act(async () => {
      fireEvent.click(screen.getByRole('link', { name: 'History' }));
    });
    await keep();
    await act(async () => {
      window.location.hash = '#/home';
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    await keep();
    // The footer button goes to the same route: nothing to ask.
    await act(async () => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Settings' }).at(-1)!);
    });
    expect(dialogOpen()).toBe(false);
    window.location.hash = '#/settings/voice';
    cleanup();
    await start({ app_bootstrap: () => bootstrap() }, { settings: GuardedSettings });
    await act(async () => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Settings' }).at(-1)!);
    });
    expect(dialogOpen()).toBe(true);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    });
    expect(discard).toHaveBeenCalledOnce();
    expect(window.location.hash).toBe('#/settings/general');
  });
});
