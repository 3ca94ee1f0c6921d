// Shortcuts and Settings in headless chromium: on the preview back end, and on
// a test bridge answering from the program's real payload samples.
import { existsSync, readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildPages, PAYLOAD_SAMPLES, pageSession } from './browser';

const session = pageSession(() => buildPages('settings'));
let page: Page;

async function open(query: string, init?: { script: (samples: string) => void; arg: string }) {
  page = await session.open(`/index.html${query}`, { init });
}

const h1 = () => page.getByRole('heading', { level: 1 });
const h2 = () => page.getByRole('heading', { level: 2 });
const bridgeCall = (cmd: string) =>
  page.evaluate((c) => (window as unknown as { __QUILLORA_BRIDGE__: { invoke(c: string, a: object): Promise<unknown> } }).__QUILLORA_BRIDGE__.invoke(c, {}), cmd);

describe('Shortcuts and Settings on the preview', () => {
  it('Ctrl+Shift+K pressed while capturing is taken by the page and saved', async () => {
    await open('#/shortcuts');
    await expect.poll(() => h1().textContent()).toBe('Shortcuts');
    const row = page.locator('[data-action="toggleRecording"]');
    await row.getByRole('button', { name: 'Change' }).click();
    await row.locator('[data-capture-box]').waitFor();
    await page.keyboard.press('Control+Shift+KeyK');
    await expect
      .poll(async () => ((await bridgeCall('bindings_get')) as { slots: { action: string; input: string | null }[] }).slots.find((s) => s.action === 'toggleRecording')?.input)
      .toBe('ControlLeft+ShiftLeft+KeyK');
    await expect.poll(() => row.locator('[data-capture-box]').count()).toBe(0);
  });

  it('every section opens; Large saves widget.size "l"; Hungarian switches at once', async () => {
    await open('#/settings/general');
    await expect.poll(() => h1().textContent()).toBe('Settings');
    for (const [link, title] of [['Voice', 'Voice'], ['Widget', 'Widget'], ['Account', 'Account'], ['About', 'About'], ['General', 'General']]) {
      await page.locator('.ql-settings-nav').getByRole('link', { name: link }).click();
      await expect.poll(() => h2().first().textContent()).toBe(title);
    }
    await page.locator('.ql-settings-nav').getByRole('link', { name: 'Widget' }).click();
    await page.getByRole('radio', { name: 'Large' }).click();
    await expect.poll(async () => ((await bridgeCall('settings_get')) as { settings: { widget: { size: string } } }).settings.widget.size).toBe('l');
    await page.locator('.ql-settings-nav').getByRole('link', { name: 'General' }).click();
    await page.getByRole('radio', { name: 'Magyar' }).click();
    await expect.poll(() => h1().textContent()).toBe('Beállítások');
  });
});

describe('Shortcuts and Settings on the program payload samples', () => {
  const samplesFile = PAYLOAD_SAMPLES;

  it.skipIf(!existsSync(samplesFile))('open without a page error', async () => {
    await open('#/shortcuts', {
      arg: readFileSync(samplesFile, 'utf8'),
      script: (text: string) => {
        const samples = text.split('\n').filter(Boolean).map((l) => JSON.parse(l) as { kind: string; name: string; sample: string; payload: unknown });
        const find = (kind: string, name: string, which?: string) => structuredClone(samples.find((s) => s.kind === kind && s.name === name && (!which || s.sample === which))!.payload);
        const answers: Record<string, () => unknown> = {
          app_bootstrap: () => ({
            info: { version: '0.4.1', channel: 'dev', osBuild: 'Linux', locale: 'en-US', dataDir: '/home/user/.local/share/quillora' },
            status: find('answer', 'status_get', 'ready'),
            stats: find('answer', 'stats_get'),
            settings: find('answer', 'settings_get'),
            bindings: find('event', 'bindings-changed', 'filled'),
            account: find('event', 'account-changed', 'signedIn'),
            engines: find('event', 'engines-changed', 'mixed'),
          }),
          settings_get: () => find('answer', 'settings_get'),
          bindings_get: () => find('event', 'bindings-changed', 'filled'),
          account_get: () => find('answer', 'account_get', 'signedIn'),
          engines_local_status: () => find('answer', 'engines_local_status'),
          diag_hook_reinstall: () => find('answer', 'diag_hook_reinstall', 'installed'),
        };
        (window as unknown as Record<string, unknown>).__QUILLORA_BRIDGE__ = {
          invoke: async (cmd: string) => {
            const answer = answers[cmd];
            if (!answer) throw { code: 'unsupported', message: `no sample for ${cmd}` };
            return answer();
          },
          listen: async () => 1,
          unlisten: async () => undefined,
        };
      },
    });
    await expect.poll(() => h1().textContent()).toBe('Shortcuts');
    await page.locator('[data-action="pushToTalk"]').waitFor();
    await page.keyboard.press('Control+5');
    for (const [section, title] of [['general', 'General'], ['voice', 'Voice'], ['widget', 'Widget'], ['account', 'Account'], ['about', 'About']]) {
      await page.locator('.ql-settings-nav').getByRole('link', { name: title }).click();
      await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/settings/${section}`);
      await expect.poll(() => h2().first().textContent()).toBe(title);
    }
    expect(await page.getByText('anna@example.com').count()).toBeGreaterThan(0);
  });
});
