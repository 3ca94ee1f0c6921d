// The main window's pages on the preview back end in headless chromium, and
// on a test bridge answering from the program's real payload samples.
import { existsSync, readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildPages, PAYLOAD_SAMPLES, pageSession } from './browser';

const session = pageSession(() => buildPages('frame'));
let page: Page;

async function open(query: string, init?: { script: (samples: string) => void; arg: string }, allowErrors: RegExp[] = []) {
  page = await session.open(`/index.html${query}`, { init, allowErrors });
}

const h1 = () => page.getByRole('heading', { level: 1 });

describe('pages on the preview back end', () => {
  it('loads the preview only without a bridge, renders the frame and follows Ctrl+2', async () => {
    await open('');
    await expect.poll(() => h1().textContent()).toBe('Home');
    const scripts = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js')));
    expect(scripts.some((s) => /\/preview-[\w-]+\.js$/.test(s))).toBe(true);
    await page.keyboard.press('Control+2');
    await expect.poll(() => h1().textContent()).toBe('History');
    expect(await page.evaluate(() => location.hash)).toBe('#/history');
    await expect.poll(() => page.title()).toBe('History – Quillora');
  });

  it('lang=hu shows Hungarian texts and the back button of the mouse leaves the route alone', async () => {
    await open('?lang=hu#/shortcuts');
    await expect.poll(() => h1().textContent()).toBe('Billentyűparancsok');
    expect(await page.locator('html').getAttribute('lang')).toBe('hu');
    // History to go back to, and a listener that would see an unsuppressed release.
    await page.keyboard.press('Control+3');
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/dictionary');
    await page.evaluate(() => {
      (window as unknown as { seen: number[] }).seen = [];
      document.addEventListener('mouseup', (e) => (window as unknown as { seen: number[] }).seen.push(e.button));
    });
    const cdp = await page.context().newCDPSession(page);
    for (const [button, buttons] of [['back', 8], ['forward', 16], ['left', 1]] as const) {
      await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: 600, y: 400, button, buttons, clickCount: 1 });
      await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: 600, y: 400, button, buttons: 0, clickCount: 1 });
    }
    await expect.poll(() => page.evaluate(() => (window as unknown as { seen: number[] }).seen)).toEqual([0]);
    expect(await page.evaluate(() => location.hash)).toBe('#/dictionary');
  });

  it('status=recording&language=hu: the live text grows word by word', async () => {
    await open('?status=recording&language=hu');
    await expect.poll(() => h1().textContent()).toBe('Home');
    const counts = await page.evaluate(async () => {
      const bridge = (window as unknown as { __QUILLORA_BRIDGE__: { listen(e: string, h: (m: { payload: { committed: string; tentative: string } }) => void): Promise<number>; invoke(c: string, a: object): Promise<unknown> } }).__QUILLORA_BRIDGE__;
      const seen: number[] = [];
      (window as unknown as { __seen: number[] }).__seen = seen;
      const status = (await bridge.invoke('status_get', {})) as { state: string; elapsedMs: number };
      // English and Live stream their words; choose one for the scenario.
      const settings = (await bridge.invoke('settings_get', {})) as { revision: number };
      await bridge.invoke('settings_update', { patch: { voice: { localTier: 'local-live' } }, expectedRevision: settings.revision });
      await bridge.listen('live-text', (m) => seen.push(`${m.payload.committed} ${m.payload.tentative}`.trim().split(' ').length));
      return { state: status.state, elapsed: status.elapsedMs };
    });
    expect(counts.state).toBe('recording');
    expect(counts.elapsed).toBe(12400);
    const seen = () => page.evaluate(() => (window as unknown as { __seen: number[] }).__seen.slice());
    await expect.poll(async () => (await seen()).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
    const words = await seen();
    for (let i = 1; i < words.length; i++) expect(words[i]).toBe(words[i - 1] + 1);
  });

  it('downloads=off and account=unavailable refuse as the program does', async () => {
    await open('?downloads=off&account=unavailable');
    await expect.poll(() => h1().textContent()).toBe('Home');
    const codes = await page.evaluate(async () => {
      const bridge = (window as unknown as { __QUILLORA_BRIDGE__: { invoke(c: string, a: object): Promise<unknown> } }).__QUILLORA_BRIDGE__;
      const code = (p: Promise<unknown>) => p.then(() => 'ok', (e: { code: string }) => e.code);
      return [
        await code(bridge.invoke('engines_local_download', { tierId: 'local-pro' })),
        await code(bridge.invoke('engines_local_control', { tierId: 'local-pro', action: 'setDefault' })),
        await code(bridge.invoke('account_sign_in_begin', {})),
      ];
    });
    expect(codes).toEqual(['unsupported', 'model_not_installed', 'unsupported']);
  });
});

describe('pages on a test bridge', () => {
  const samplesFile = PAYLOAD_SAMPLES;

  it.skipIf(!existsSync(samplesFile))('a failing bootstrap shows the English block until "Try again" succeeds', async () => {
    await open(
      '#/settings/voice',
      {
        arg: readFileSync(samplesFile, 'utf8'),
        script: (text: string) => {
          const samples = text.split('\n').filter(Boolean).map((l) => JSON.parse(l) as { kind: string; name: string; sample: string; payload: Record<string, unknown> });
          const answer = (name: string) => samples.find((s) => s.kind === 'answer' && s.name === name)!.payload;
          const settings = answer('settings_get') as { settings: { appearance: Record<string, string> } };
          settings.settings.appearance.uiLanguage = 'hu';
          let attempts = 0;
          (window as unknown as Record<string, unknown>).__QUILLORA_BRIDGE__ = {
            invoke: async (cmd: string) => {
              if (cmd !== 'app_bootstrap') return null;
              attempts += 1;
              if (attempts === 1) throw { code: 'internal', message: 'the program is starting' };
              return {
                info: { version: '0.4.1', channel: 'dev', osBuild: 'Linux', locale: 'hu-HU', dataDir: '/data' },
                status: answer('status_get'), stats: answer('stats_get'), settings, bindings: answer('bindings_get'),
                account: answer('account_get'), engines: answer('engines_local_status'),
              };
            },
            listen: async () => 1,
            unlisten: async () => undefined,
          };
        },
      },
      [/Bootstrap failed/],
    );
    await page.getByRole('heading', { name: "Quillora didn't load" }).waitFor();
    await page.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => h1().textContent()).toBe('Beállítások');
    const scripts = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    expect(scripts.some((s) => s.includes('/preview-'))).toBe(false);
  });
});
