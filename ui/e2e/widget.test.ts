// The widget page in headless chromium with real CSS transitions, on a test
// bridge that records the commands and lets the test send snapshots.
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { pageSession } from './browser';

const here = import.meta.dirname;
const session = pageSession(async () => resolve(here, '../public'));
let page: Page;

function snapshot(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    rev: 1, phase: 'idle', expanded: false, expandLeft: false, size: 'm', diameter: 36, pillWidth: 220,
    discLeft: 1, discTop: 1, discRight: 2, regionFollowsAnimation: true, elapsedMs: 0, reduceMotion: false,
    locked: false, message: null, liveText: null, ...over,
  };
}

/**
 * Runs in the page: a bridge that records each command with its time, its
 * animation frame and the pill's painted width, and marks the pill's width
 * transition ends in the same record.
 */
function widgetBridge() {
  const w = window as unknown as Record<string, unknown>;
  const calls: { cmd: string; args: Record<string, unknown>; at: number; frame: number; width: number }[] = [];
  // Counts animation frames, so each call knows the frame it was made in.
  let frame = 0;
  const count = () => {
    frame++;
    requestAnimationFrame(count);
  };
  requestAnimationFrame(count);
  const width = () => document.getElementById('pill')?.getBoundingClientRect().width ?? 0;
  const record = (cmd: string, args: Record<string, unknown>) => calls.push({ cmd, args, at: performance.now(), frame, width: width() });
  // Capturing on the document runs before the page's own listener on the pill.
  document.addEventListener('transitionend', (e) => {
    if ((e.target as Element).id === 'pill' && e.propertyName === 'width') record('#transitionend', {});
  }, true);
  const handlers = new Map<string, (m: unknown) => void>();
  w.__calls = calls;
  w.__frame = () => frame;
  w.__emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, id: 1, payload });
  w.__QUILLORA_BRIDGE__ = {
    invoke(cmd: string, args: Record<string, unknown>) {
      record(cmd, args);
      return Promise.resolve(null);
    },
    listen(event: string, handler: (m: unknown) => void) {
      handlers.set(event, handler);
      return Promise.resolve(handlers.size);
    },
    unlisten() {
      return Promise.resolve();
    },
  };
}

async function open(extraCss = '') {
  page = await session.open('/widget.html', { init: { script: widgetBridge } });
  if (extraCss) await page.addStyleTag({ content: extraCss });
  await page.waitForFunction(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.some((c) => c.cmd === 'widget_ready'));
}

async function send(v: Record<string, unknown>) {
  await page.evaluate((s) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('widget-snapshot', s), v);
}

interface Recorded {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
  frame: number;
  width: number;
}

async function all(): Promise<Recorded[]> {
  return page.evaluate(() => (window as unknown as { __calls: Recorded[] }).__calls);
}

async function calls(cmd: string): Promise<Recorded[]> {
  return (await all()).filter((c) => c.cmd === cmd);
}

async function frame(): Promise<number> {
  return page.evaluate(() => (window as unknown as { __frame: () => number }).__frame());
}

describe('widget page in chromium', () => {
  it('follows the opening width once per frame and settles at the transition end', async () => {
    await open();
    await send(snapshot());
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBe(1);
    const from = (await all()).length;
    await send(snapshot({ phase: 'recording', expanded: true }));
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBe(2);
    const log = (await all()).slice(from);
    const done = log.findIndex((c) => c.cmd === 'widget_anim_done');
    expect(log[done].args).toEqual({ expanded: true });
    // Settled by the width transition's end, in the same event, not by the fallback.
    expect(log[done - 1].cmd).toBe('#transitionend');
    expect(log[done].width).toBe(220);
    const regions = log.filter((c) => c.cmd === 'widget_region');
    expect(regions.length).toBeGreaterThanOrEqual(2);
    const widths = regions.map((r) => r.args.width as number);
    expect(widths[0]).toBeLessThan(220);
    for (let i = 1; i < widths.length; i++) expect(widths[i]).toBeGreaterThanOrEqual(widths[i - 1]);
    // One call in every painted frame while following, none once settled.
    for (let i = 1; i < regions.length; i++) expect(regions[i].frame).toBe(regions[i - 1].frame + 1);
    expect(log.slice(done).filter((c) => c.cmd === 'widget_region')).toEqual([]);
    const settledAt = await frame();
    await expect.poll(frame).toBeGreaterThan(settledAt + 10);
    expect((await calls('widget_region')).filter((c) => c.frame > log[done].frame)).toEqual([]);
  });

  it('settles by the 400 ms fallback when the transition outlasts it', async () => {
    await open('.pill[data-expanded="true"] { transition: width 3s linear !important; }');
    await send(snapshot());
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBe(1);
    const from = (await all()).length;
    const start = await page.evaluate(() => performance.now());
    await send(snapshot({ phase: 'recording', expanded: true }));
    await expect.poll(async () => (await calls('widget_anim_done')).length, { timeout: 5000 }).toBe(2);
    const log = (await all()).slice(from);
    const done = log.find((c) => c.cmd === 'widget_anim_done')!;
    expect(done.args).toEqual({ expanded: true });
    // The transition was still running: no end had come and the pill was still growing.
    expect(log.some((c) => c.cmd === '#transitionend')).toBe(false);
    expect(done.width).toBeLessThan(220);
    // A timer never fires early: the fallback waited its 400 ms.
    expect(done.at - start).toBeGreaterThanOrEqual(395);
  });

  it('the live line reads committed and tentative text with one space between', async () => {
    await open();
    await send(snapshot({ phase: 'recording', expanded: true, pillWidth: 344, liveText: { committed: 'Hello there', tentative: 'my friend' } }));
    await expect.poll(() => page.locator('.live .text').innerText()).toBe('Hello there my friend');
    await send(snapshot({ phase: 'recording', expanded: true, pillWidth: 344, liveText: { committed: 'Hello there ', tentative: 'my friend' } }));
    await expect.poll(() => page.locator('.live .text').innerText()).toBe('Hello there my friend');
  });

  it('a live line wider than the pill keeps its end visible with the ellipsis at the left', async () => {
    await open();
    const long = 'one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen END';
    await send(snapshot({ phase: 'recording', expanded: true, pillWidth: 344, liveText: { committed: long, tentative: '' } }));
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBeGreaterThanOrEqual(1);
    await expect.poll(() => page.locator('.live').getAttribute('data-cut')).toBe('true');
    const geometry = await page.evaluate(() => {
      const line = document.querySelector('.live')!.getBoundingClientRect();
      const text = document.querySelector('.live .text')!.getBoundingClientRect();
      const cut = document.querySelector('.live .cut')!.getBoundingClientRect();
      return { line, text, cut };
    });
    expect(Math.abs(geometry.text.right - geometry.line.right)).toBeLessThan(1.5);
    expect(geometry.text.left).toBeLessThan(geometry.line.left);
    expect(Math.abs(geometry.cut.left - geometry.line.left)).toBeLessThan(1.5);
    expect(geometry.cut.width).toBeGreaterThan(0);
  });
});
