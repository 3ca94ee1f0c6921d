// Headless Debian chromium for the browser tests, with a build served from
// disk through request interception (no server, no network), and the hooks a
// test file uses to open pages that must log no error.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';

const here = import.meta.dirname;
export const ORIGIN = 'http://gallery.test';
export const CHROMIUM = process.env.QL_CHROMIUM ?? '/usr/bin/chromium';
/** The program's payload samples (built with the program); tests on them skip without the file. */
export const PAYLOAD_SAMPLES = process.env.QL_PAYLOAD_SAMPLES ?? resolve(here, '../../build/ui/payload_samples.jsonl');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

/** Where the tests' own page builds go: under the build folder, a folder per test file. */
const TEST_BUILDS = process.env.QL_PAGE_TEST_BUILDS ?? resolve(here, '../../build/ui/test-builds');

export async function buildGallery(): Promise<string> {
  const out = resolve(TEST_BUILDS, 'gallery');
  await build({ configFile: resolve(here, '../vite.config.ts'), mode: 'gallery', logLevel: 'warn', build: { outDir: out, emptyOutDir: true } });
  return out;
}

/** Builds the pages into a folder of their own (one per test file) and returns its path. */
export async function buildPages(folder: string): Promise<string> {
  const out = resolve(TEST_BUILDS, folder);
  await build({ configFile: resolve(here, '../vite.config.ts'), logLevel: 'warn', build: { outDir: out, emptyOutDir: true } });
  return out;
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

export interface ErrorWatch {
  /** Console errors that are expected; the test fails on any other. */
  allowErrors?: RegExp[];
  /** false: only uncaught page errors count, not console errors. */
  consoleErrors?: boolean;
}

/** Collects the page's uncaught errors and console errors into `errors`. */
export function watchErrors(page: Page, errors: string[], watch: ErrorWatch = {}): void {
  const allowed = watch.allowErrors ?? [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (watch.consoleErrors === false) return;
  page.on('console', (m) => {
    if (m.type() === 'error' && !allowed.some((re) => re.test(m.text()))) errors.push(m.text());
  });
}

export interface OpenOptions extends ErrorWatch {
  /** Runs in the page before its own scripts, given `arg`. */
  init?: { script: (arg: string) => void; arg?: string };
}

export interface PageSession {
  /** Opens ORIGIN + path in a new page; what it logs is checked after the test, which closes it. */
  open(path: string, options?: OpenOptions): Promise<Page>;
}

/**
 * Registers a test file's hooks: chromium on the folder `serve` returns before
 * all tests, closed after them; after each test, every page it opened is
 * closed and must have logged no error.
 */
export function pageSession(serve: () => Promise<string>, timeoutMs?: number): PageSession {
  let browser: Browser | undefined;
  let pages: Page[] = [];
  let errors: string[] = [];
  beforeAll(async () => {
    browser = await launch(await serve());
  }, timeoutMs);
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const seen = errors;
    const open = pages;
    errors = [];
    pages = [];
    for (const page of open) await page.close();
    expect(seen).toEqual([]);
  });
  return {
    async open(path, options = {}) {
      if (!browser) throw new Error('chromium did not start');
      const page = await browser.context.newPage();
      pages.push(page);
      watchErrors(page, errors, options);
      if (options.init) await page.addInitScript(options.init.script, options.init.arg);
      await page.goto(`${ORIGIN}${path}`);
      return page;
    },
  };
}
