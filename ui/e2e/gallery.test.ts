import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { buildGallery, pageSession } from './browser';

const session = pageSession(buildGallery);
let page: Page;

async function open() {
  page = await session.open('/gallery.html');
  await page.getByRole('heading', { name: 'Control kit' }).waitFor();
}

const activeTestId = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
const focusInDialog = () => page.evaluate(() => Boolean(document.activeElement?.closest('[role="dialog"]')));

describe('kit gallery in headless chromium', () => {
  it('renders every control with the theme applied and the Latin fonts loaded', async () => {
    await open();
    await expect(page.locator('html').getAttribute('data-theme')).resolves.toMatch(/^(dark|light)$/);
    for (const role of ['radiogroup', 'tablist', 'searchbox', 'switch']) {
      expect(await page.getByRole(role as 'radiogroup').count(), role).toBeGreaterThan(0);
    }
    const font = await page.evaluate(async () => {
      await document.fonts.ready;
      return {
        family: getComputedStyle(document.body).fontFamily,
        loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
      };
    });
    expect(font.family).toContain('Inter');
    expect(font.loaded).toContain('Inter');
  });

  it('Hungarian text pulls in the Latin Extended file of Inter', async () => {
    await open();
    await page.getByRole('combobox', { name: 'Interface language' }).selectOption('hu');
    await page.getByText('Szó hozzáadása').first().waitFor();
    const urls = await page.evaluate(async () => {
      await document.fonts.ready;
      return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.woff2'));
    });
    expect(urls.some((u) => /\/inter-latin-[\w-]+\.woff2$/.test(u) && !u.includes('latin-ext'))).toBe(true);
    expect(urls.some((u) => /\/inter-latin-ext-[\w-]+\.woff2$/.test(u))).toBe(true);
    await expect(page.locator('html').getAttribute('lang')).resolves.toBe('hu');
    // The segmented indicator follows the chosen option's new width.
    const group = page.getByRole('radiogroup', { name: 'Téma' });
    const chosen = (await group.getByRole('radio', { checked: true }).boundingBox())!;
    await expect
      .poll(async () => {
        const box = (await group.locator('.ql-segmented-indicator').boundingBox())!;
        return [Math.round(box.x), Math.round(box.width)];
      })
      .toEqual([Math.round(chosen.x), Math.round(chosen.width)]);
  });

  it('the dialog traps the focus, closes on Escape and gives the focus back', async () => {
    await open();
    const opener = page.getByTestId('open-dialog');
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await expect(dialog.getAttribute('aria-modal')).resolves.toBe('true');
    expect(await activeTestId()).toBe('Close');

    // Close, two fields, Cancel, Save: five stops, then around again.
    const order: Array<string | null | undefined> = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      expect(await focusInDialog()).toBe(true);
      order.push(await activeTestId());
    }
    expect(order[3]).toBe('dialog-save');
    expect(order[4]).toBe('Close');
    expect(order[5]).toBe(order[0]);
    await page.keyboard.press('Shift+Tab');
    expect(await activeTestId()).toBe('Close');
    await page.keyboard.press('Shift+Tab');
    expect(await activeTestId()).toBe('dialog-save');

    // A press on the backdrop closes this dialog; the focus goes back to the opener.
    await page.mouse.click(5, 5);
    await expect(dialog.count()).resolves.toBe(0);
    expect(await activeTestId()).toBe('open-dialog');
    await opener.focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await expect(dialog.count()).resolves.toBe(0);
    expect(await activeTestId()).toBe('open-dialog');
  });

  it('a confirmation focuses its cancel button and ignores a press on the backdrop', async () => {
    await open();
    await page.getByTestId('open-confirm').click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    expect(await activeTestId()).toBe('Cancel');
    await page.mouse.click(5, 5);
    await expect(dialog.count()).resolves.toBe(1);
    await page.keyboard.press('Escape');
    await expect(dialog.count()).resolves.toBe(0);
  });

  it('a tooltip at the bottom edge of the window opens above its anchor', async () => {
    await open();
    const anchor = page.getByTestId('tooltip-at-bottom');
    await anchor.hover();
    const tip = page.getByRole('tooltip');
    await tip.waitFor();
    await expect(tip.getAttribute('data-placement')).resolves.toBe('top');
    const a = (await anchor.boundingBox())!;
    const t = (await tip.boundingBox())!;
    expect(t.y + t.height).toBeLessThanOrEqual(a.y - 5);
    expect(a.y - (t.y + t.height)).toBeCloseTo(6, 0);
    await page.mouse.move(640, 300);
    await expect(tip.count()).resolves.toBe(0);
  });

  it('a tooltip with room below opens below, 400 ms after the pointer enters', async () => {
    await open();
    const anchor = page.getByTestId('tooltip-bottom');
    // The page notes when the pointer entered and when the tooltip appeared.
    await anchor.evaluate((el) => {
      const w = window as unknown as { entered?: number; shown?: number };
      el.addEventListener('pointerenter', () => (w.entered ??= performance.now()));
      new MutationObserver(() => {
        if (document.querySelector('[role="tooltip"]')) w.shown ??= performance.now();
      }).observe(document.body, { childList: true, subtree: true });
    });
    await anchor.hover();
    const tip = page.getByRole('tooltip');
    await tip.waitFor();
    const { entered, shown } = await page.evaluate(() => {
      const w = window as unknown as { entered: number; shown: number };
      return { entered: w.entered, shown: w.shown };
    });
    expect(shown - entered).toBeGreaterThanOrEqual(395);
    await expect(tip.getAttribute('data-placement')).resolves.toBe('bottom');
    const a = (await anchor.boundingBox())!;
    const t = (await tip.boundingBox())!;
    expect(t.y - (a.y + a.height)).toBeCloseTo(6, 0);
    await page.keyboard.press('Escape');
    await expect(tip.count()).resolves.toBe(0);
  });

  it('keyboard focus shows a tooltip at once', async () => {
    await open();
    await page.getByRole('button', { name: 'Delete' }).first().focus();
    await page.keyboard.press('Tab');
    expect(await activeTestId()).toBe('icon-button');
    // This tooltip only repeats the button's label, so it is hidden from assistive technology.
    const tip = page.locator('.ql-tooltip');
    await tip.waitFor({ timeout: 300 });
    await expect(tip.textContent()).resolves.toContain('Copy');
    await expect(tip.locator('kbd').allTextContents()).resolves.toEqual(['Ctrl', 'C']);
    await page.keyboard.press('Tab');
    await tip.waitFor({ state: 'detached' });
  });

  it('the menu opens under its button, moves with the arrows and returns the focus on Escape', async () => {
    await open();
    const button = page.getByTestId('menu-button');
    await button.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    // Measured once its pop-in animation (which slides it 4 px) has ended.
    await menu.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    const b = (await button.boundingBox())!;
    const m = (await menu.boundingBox())!;
    expect(m.y - (b.y + b.height)).toBeCloseTo(4, 0);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await expect(page.getByTestId('picked').textContent()).resolves.toBe('Ctrl+Alt+Space');
    await button.click();
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await expect(menu.count()).resolves.toBe(0);
    expect(await activeTestId()).toBe('menu-button');
  });

  it('with the theme "system", switching the system scheme re-colours the page without a reload', async () => {
    await open();
    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => page.getByTestId('resolved-theme').textContent()).toBe('dark');
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(await bg()).toBe('rgb(11, 11, 16)');
    await page.evaluate(() => ((window as unknown as { marker: number }).marker = 1));
    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(() => page.getByTestId('resolved-theme').textContent()).toBe('light');
    expect(await bg()).toBe('rgb(246, 246, 249)');
    expect(await page.evaluate(() => (window as unknown as { marker?: number }).marker)).toBe(1);
  });

  it('with reduced motion "on", spinners and pulsing dots stand still whatever the system says', async () => {
    await open();
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    const animation = (testId: string, selector: string) =>
      page.getByTestId(testId).locator(selector).evaluate((el) => getComputedStyle(el).animationName);
    expect(await animation('spinner', '.ql-spinner')).not.toBe('none');
    expect(await animation('recording-dot', '.ql-dot')).not.toBe('none');
    await page.getByRole('combobox', { name: 'Motion' }).selectOption('on');
    await expect(page.locator('html').getAttribute('data-motion')).resolves.toBe('reduce');
    expect(await animation('spinner', '.ql-spinner')).toBe('none');
    expect(await animation('recording-dot', '.ql-dot')).toBe('none');
    await page.getByTestId('open-dialog').click();
    const dialogAnimation = await page.getByRole('dialog').evaluate((el) => getComputedStyle(el).animationName);
    expect(dialogAnimation).toBe('none');
  });
});
