// Headless Debian chromium for the browser tests, with the gallery build
// served from disk through request interception (no server, no network).
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';

const here = import.meta.dirname;
export const ORIGIN = 'http://gallery.test';
export const CHROMIUM = process.env.QL_CHROMIUM ?? '/usr/bin/chromium';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

export async function buildGallery(): Promise<string> {
  await build({ configFile: resolve(here, '../vite.config.ts'), mode: 'gallery', logLevel: 'warn' });
  return resolve(here, '../node_modules/.gallery');
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(folder: string): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'ql-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
    viewport: { width: 1280, height: 800 },
  });
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const file = resolve(folder, `.${decodeURIComponent(url.pathname)}`);
    if (!file.startsWith(folder)) return route.fulfill({ status: 404 });
    try {
      const body = readFileSync(file);
      return route.fulfill({ status: 200, body, contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Opens the gallery and fails on any page error or console error. */
export async function openGallery(browser: Browser): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(`${ORIGIN}/gallery.html`);
  await page.getByRole('heading', { name: 'Control kit' }).waitFor();
  return { page, errors };
}
