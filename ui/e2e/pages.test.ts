// Home, History and Dictionary in headless chromium: on the preview back end,
// and on a test bridge answering from the program's real payload samples.
import { existsSync, readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildPages, PAYLOAD_SAMPLES, pageSession } from './browser';

const session = pageSession(() => buildPages('pages'), 120_000);
let page: Page;

async function open(path: string, init?: { script: (samples: string) => void; arg: string }) {
  page = await session.open(`/index.html${path}`, { init });
}

const h1 = () => page.getByRole('heading', { level: 1 });

describe('the pages on the preview back end', () => {
  it('Home while recording: the timer runs and the live text grows', async () => {
    await open('?status=recording&language=en#/home');
    await expect.poll(() => h1().textContent()).toBe('Home');
    // English streams its words while recording.
    await page.evaluate(async () => {
      const bridge = (window as unknown as { __QUILLORA_BRIDGE__: { invoke(c: string, a: object): Promise<unknown> } }).__QUILLORA_BRIDGE__;
      const settings = (await bridge.invoke('settings_get', {})) as { revision: number };
      await bridge.invoke('settings_update', { patch: { voice: { engine: 'local', localTier: 'local-english' } }, expectedRevision: settings.revision });
    });
    await page.locator('.ql-home-live-box').waitFor();
    const timer = page.getByRole('timer', { name: 'Elapsed time' });
    const first = await timer.textContent();
    expect(first).toMatch(/^0:1[2-4]$/);
    const box = page.locator('.ql-home-live-box');
    const length = async () => ((await box.textContent()) ?? '').length;
    const before = await length();
    await expect.poll(length, { timeout: 3000 }).toBeGreaterThan(before);
    await expect.poll(() => timer.textContent(), { timeout: 3000 }).not.toBe(first);
    await expect.poll(() => page.locator('li.ql-take').count()).toBe(5);
  });

  it('History: Ctrl+F searches, a take is deleted through the dialog', async () => {
    await open('#/history');
    await expect.poll(() => h1().textContent()).toBe('History');
    const rows = page.locator('li.ql-take');
    await expect.poll(() => rows.count()).toBeGreaterThan(2);
    const count = await rows.count();
    await page.keyboard.press('Control+f');
    await page.keyboard.type('holnap');
    await expect.poll(() => rows.count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => rows.count()).toBe(count);
    await rows.first().getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Delete this recording?' });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Recording deleted').waitFor();
    await expect.poll(() => rows.count()).toBe(count - 1);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('type'))).toBe('search');
  });

  it('Dictionary: a word is added, the test box highlights it', async () => {
    await open('#/dictionary');
    await expect.poll(() => h1().textContent()).toBe('Dictionary');
    await page.getByRole('button', { name: 'Add word' }).first().click();
    // Category and Language share the row in two equal columns, each field filling its own.
    const category = (await page.getByLabel('Category (optional)', { exact: true }).boundingBox())!;
    const language = (await page.getByLabel('Language', { exact: true }).boundingBox())!;
    expect(Math.abs(language.width - category.width)).toBeLessThanOrEqual(1);
    expect(language.x).toBeGreaterThan(category.x + category.width);
    await page.getByLabel('Word or phrase', { exact: true }).fill('Orlay');
    await page.getByLabel('Spoken forms', { exact: true }).fill('or lay, orléj');
    await page.keyboard.press('Enter');
    await page.getByText('Added: Orlay').waitFor();
    await expect.poll(() => page.locator('li.ql-dict-row').allTextContents()).toContainEqual(expect.stringContaining('or lay, orléj'));
    await page.getByRole('button', { name: 'Test dictionary' }).click();
    const area = page.getByPlaceholder('Type a sentence…');
    await area.fill('🙂 az orléj motor');
    await area.press('Shift+Enter');
    expect(await area.inputValue()).toBe('🙂 az orléj motor\n');
    await area.press('Enter');
    await expect.poll(() => page.locator('mark').allTextContents()).toEqual(['Orlay']);
  });
});

describe('the pages on a test bridge', () => {
  const samplesFile = PAYLOAD_SAMPLES;

  it.skipIf(!existsSync(samplesFile))('each page opens from the real samples without a page error', async () => {
    await open('#/home', {
      arg: readFileSync(samplesFile, 'utf8'),
      script: (text: string) => {
        const samples = text.split('\n').filter(Boolean).map((l) => JSON.parse(l) as { kind: string; name: string; sample: string; payload: unknown });
        const answer = (name: string, which?: string) => samples.find((s) => s.kind === 'answer' && s.name === name && (!which || s.sample === which))!.payload;
        const answers: Record<string, unknown> = {
          app_bootstrap: {
            info: { version: '0.4.1', channel: 'dev', osBuild: 'Linux', locale: 'en-US', dataDir: '/data' },
            status: answer('status_get', 'recording'), stats: answer('stats_get'), settings: answer('settings_get'), bindings: answer('bindings_get', 'filled'),
            account: answer('account_get', 'signedOut'), engines: answer('engines_local_status'),
          },
          takes_list: { items: [], nextCursor: null, total: 0 },
          dictionary_counts: { words: 0, corrections: 0, review: 0, deleted: 0 },
          dictionary_list: { items: [], nextCursor: null, total: 0 },
        };
        (window as unknown as Record<string, unknown>).__QUILLORA_BRIDGE__ = {
          invoke: async (cmd: string) => {
            if (cmd in answers) return structuredClone(answers[cmd]);
            throw { code: 'unsupported', message: `no ${cmd}` };
          },
          listen: async () => 1,
          unlisten: async () => undefined,
        };
      },
    });
    await expect.poll(() => h1().textContent()).toBe('Home');
    await page.getByRole('timer', { name: 'Elapsed time' }).waitFor();
    await page.getByText('No recordings yet').waitFor();
    await page.keyboard.press('Control+2');
    await expect.poll(() => h1().textContent()).toBe('History');
    await page.getByText('Your recordings will appear here').waitFor();
    await page.keyboard.press('Control+3');
    await expect.poll(() => h1().textContent()).toBe('Dictionary');
    await page.getByText('Your dictionary is empty').waitFor();
  });
});
