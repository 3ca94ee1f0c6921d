// The document itself never scrolls: only the main area does. Every route at
// the window's narrowest width and at a common one, with every control focused
// and every choice clicked, keeps the document at its origin and no taller or
// wider than the window.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildPages, pageSession } from './browser';

const session = pageSession(() => buildPages('.pages-e2e-scroll'), 120_000);

const ROUTES: [query: string, hash: string][] = [
  ['', '#/home'],
  ['?status=recording&language=en', '#/home'],
  ['', '#/history'],
  ['', '#/dictionary'],
  ['', '#/shortcuts'],
  ['?status=hookUnavailable', '#/shortcuts'],
  ['', '#/settings/general'],
  ['', '#/settings/voice'],
  ['?tiers=none&downloads=off', '#/settings/voice'],
  ['', '#/settings/widget'],
  ['', '#/settings/account'],
  ['?account=signedin', '#/settings/account'],
  ['?account=offline', '#/settings/account'],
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

describe('no route scrolls the document', () => {
  for (const size of SIZES) {
    for (const [query, hash] of ROUTES) {
      it(`${hash}${query ? ` (${query.slice(1)})` : ''} at ${size.width} px`, async () => {
        const page = await session.open(`/index.html${query}${hash}`);
        await page.setViewportSize(size);
        await page.getByRole('heading', { level: 1 }).waitFor();
        await expect.poll(() => page.locator('.ql-skeleton').count()).toBe(0);
        expect(await documentScroll(page)).toEqual(AT_REST);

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
