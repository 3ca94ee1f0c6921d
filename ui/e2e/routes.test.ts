// Every route at the window's narrowest width and at a common one, as a user
// sees it: the document itself never scrolls (only the main area does), with
// every control focused and every choice clicked; a button's icon sits on its
// label's line; no text is squeezed to a word per line or cut to a sliver.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildPages, pageSession } from './browser';

const session = pageSession(() => buildPages('routes'), 120_000);

/** A route, with what a user does first to show more of it. */
const ROUTES: [query: string, hash: string, prepare?: (page: Page) => Promise<void>][] = [
  ['', '#/home'],
  ['?status=recording&language=en', '#/home'],
  ['?engine=cloud&tiers=none', '#/home'],
  ['?engine=cloud', '#/home'],
  ['', '#/history'],
  ['?account=signedin', '#/history'],
  ['', '#/dictionary', async (page) => {
    await page.getByRole('button', { name: 'Test dictionary' }).click();
    await page.getByPlaceholder('Type a sentence…').fill('Quillora');
  }],
  ['', '#/shortcuts'],
  ['?status=hookUnavailable', '#/shortcuts'],
  ['?status=paused', '#/shortcuts'],
  ['', '#/settings/general'],
  ['?account=signedin', '#/settings/general'],
  ['', '#/settings/voice', (page) => page.locator('summary', { hasText: 'Advanced' }).click()],
  ['?tiers=none&downloads=off', '#/settings/voice'],
  ['', '#/settings/widget'],
  ['', '#/settings/account'],
  ['?account=signedin', '#/settings/account'],
  ['?account=offline', '#/settings/account'],
  ['?account=nocredits', '#/settings/account'],
  ['', '#/settings/about'],
];
const SIZES = [
  { width: 900, height: 600 },
  { width: 1280, height: 800 },
];

interface DocumentScroll {
  top: number;
  left: number;
  overflowY: number;
  overflowX: number;
}

function documentScroll(page: Page): Promise<DocumentScroll> {
  return page.evaluate(() => {
    const s = document.scrollingElement!;
    return {
      top: s.scrollTop + window.scrollY,
      left: s.scrollLeft + window.scrollX,
      overflowY: s.scrollHeight - s.clientHeight,
      overflowX: s.scrollWidth - s.clientWidth,
    };
  });
}

const AT_REST: DocumentScroll = { top: 0, left: 0, overflowY: 0, overflowX: 0 };

/** Focuses every focusable element in turn; returns those that moved the document (and puts it back). */
function focusEveryControl(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const s = document.scrollingElement!;
    const moved: string[] = [];
    const all = document.querySelectorAll<HTMLElement>('a[href], button, input, select, textarea, [tabindex]');
    for (const el of all) {
      if (!el.isConnected) continue;
      el.focus();
      if (s.scrollTop !== 0 || s.scrollLeft !== 0 || window.scrollY !== 0) {
        moved.push(`${el.tagName.toLowerCase()}.${el.className} "${el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 30)}"`);
        s.scrollTop = 0;
        s.scrollLeft = 0;
      }
    }
    return moved;
  });
}

const CHOICES = '[role="radio"]:not([disabled]), [role="tab"], input[type="radio"]:not(:disabled), input[type="checkbox"]:not(:disabled)';

/** Clicks every choice with the mouse (a hidden input through its label); returns those after which the document had moved. */
async function clickEveryChoice(page: Page): Promise<string[]> {
  const moved: string[] = [];
  const choices = page.locator(CHOICES);
  const count = await choices.count();
  for (let i = 0; i < count && i < (await choices.count()); i++) {
    const choice = choices.nth(i);
    const target = (await choice.evaluate((el) => el.closest('label') !== null && getComputedStyle(el).pointerEvents === 'none'))
      ? choice.locator('xpath=ancestor::label[1]')
      : choice;
    if (!(await target.isVisible())) continue;
    await target.click({ timeout: 5000 });
    // A choice may ask first (a shorter retention); the question is left unanswered.
    if ((await page.getByRole('alertdialog').count()) > 0) await page.keyboard.press('Escape');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const at = await documentScroll(page);
    if (at.top !== 0 || at.left !== 0) {
      moved.push(`${(await target.getAttribute('aria-label')) ?? (await target.textContent())?.trim().slice(0, 30)}`);
      await page.evaluate(() => document.scrollingElement!.scrollTo(0, 0));
    }
  }
  return moved;
}

/** Buttons and links whose icon is not on the line of their label. */
function iconsOffTheirLine(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const off: string[] = [];
    for (const control of document.querySelectorAll<HTMLElement>('main button, main a, nav button, nav a')) {
      const icon = [...control.querySelectorAll('svg.ql-icon')].find((i) => !i.closest('.ql-avatar'));
      if (!icon || control.getClientRects().length === 0) continue;
      // The label is the first text shown after the icon.
      const walker = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
      walker.currentNode = icon;
      let text: Text | null = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const parent = n.parentElement!;
        if (n.textContent!.trim() && !parent.closest('.ql-visually-hidden') && parent.getClientRects().length > 0) {
          text = n as Text;
          break;
        }
      }
      if (!text) continue;
      const range = document.createRange();
      range.selectNodeContents(text);
      const line = range.getClientRects()[0];
      if (!line || line.width === 0) continue;
      const box = icon.getBoundingClientRect();
      const middle = box.top + box.height / 2;
      if (middle < line.top || middle > line.bottom) off.push(`"${text.textContent!.trim()}"`);
    }
    return off;
  });
}

/** Texts of three words or more broken onto a line per word, and ellipsised texts narrower than 80 px. */
function squeezedTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const squeezed: string[] = [];
    const walker = document.createTreeWalker(document.querySelector('main')!, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement!;
      const words = n.textContent!.trim().split(/\s+/).filter(Boolean);
      if (words.length < 3 || parent.closest('.ql-visually-hidden') || parent.getClientRects().length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size >= words.length) squeezed.push(`one word per line: "${n.textContent!.trim().slice(0, 40)}"`);
    }
    for (const el of document.querySelectorAll<HTMLElement>('main *')) {
      const style = getComputedStyle(el);
      if (style.textOverflow !== 'ellipsis' || el.scrollWidth <= el.clientWidth || el.clientWidth >= 80 || el.getClientRects().length === 0) continue;
      squeezed.push(`cut to ${el.clientWidth} px: "${el.textContent!.trim().slice(0, 40)}"`);
    }
    return squeezed;
  });
}

describe('every route as a user sees it', () => {
  for (const size of SIZES) {
    for (const [query, hash, prepare] of ROUTES) {
      it(`${hash}${query ? ` (${query.slice(1)})` : ''} at ${size.width} px`, async () => {
        const page = await session.open(`/index.html${query}${hash}`);
        await page.setViewportSize(size);
        await page.getByRole('heading', { level: 1 }).waitFor();
        await expect.poll(() => page.locator('.ql-skeleton').count()).toBe(0);
        await prepare?.(page);
        expect(await documentScroll(page)).toEqual(AT_REST);
        expect(await iconsOffTheirLine(page)).toEqual([]);
        expect(await squeezedTexts(page)).toEqual([]);

        expect(await focusEveryControl(page)).toEqual([]);
        expect(await clickEveryChoice(page)).toEqual([]);

        // A wheel over the section's end scrolls the main area, never the frame.
        const main = page.locator('main');
        const box = (await main.boundingBox())!;
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.wheel(0, 5000);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        expect(await documentScroll(page)).toEqual(AT_REST);
      });
    }
  }
});
