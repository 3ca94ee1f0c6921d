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

/** Runs in the page: a bridge that records each command with its time and animation frame. */
function widgetBridge() {
  const w = window as unknown as Record<string, unknown>;
  const calls: { cmd: string; args: Record<string, unknown>; at: number; frame: number }[] = [];
  // Counts animation frames, so each call knows the frame it was made in.
  let frame = 0;
  const count = () => {
    frame++;
    requestAnimationFrame(count);
  };
  requestAnimationFrame(count);
  const handlers = new Map<string, (m: unknown) => void>();
  w.__calls = calls;
  w.__emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, id: 1, payload });
  w.__QUILLORA_BRIDGE__ = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args, at: performance.now(), frame });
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
}

async function calls(cmd: string): Promise<Recorded[]> {
  return page.evaluate((name) => (window as unknown as { __calls: Recorded[] }).__calls.filter((c) => c.cmd === name), cmd);
}

describe('widget page in chromium', () => {
  it('follows the opening width once per frame and settles at the transition end', async () => {
    await open();
    await send(snapshot());
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBe(1);
    const start = await page.evaluate(() => performance.now());
    await send(snapshot({ phase: 'recording', expanded: true }));
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBe(2);
    const done = (await calls('widget_anim_done'))[1];
    expect(done.args).toEqual({ expanded: true });
    const regions = (await calls('widget_region')).filter((c) => c.at >= start);
    // 200 ms of transition at about 60 frames a second.
    expect(regions.length).toBeGreaterThanOrEqual(5);
    const widths = regions.map((r) => r.args.width as number);
    expect(widths[0]).toBeLessThan(220);
    expect(widths[widths.length - 1]).toBeGreaterThan(widths[0]);
    // One call per painted frame.
    for (let i = 1; i < regions.length; i++) expect(regions[i].frame).toBeGreaterThan(regions[i - 1].frame);
    // Settled before the fallback would have.
    expect(done.at - start).toBeLessThan(400);
    const count = regions.length;
    await page.waitForTimeout(200);
    expect((await calls('widget_region')).filter((c) => c.at >= start)).toHaveLength(count);
  });

  it('settles by the 400 ms fallback when the transition outlasts it', async () => {
    await open('.pill[data-expanded="true"] { transition: width 3s linear !important; }');
    await send(snapshot());
    await expect.poll(async () => (await calls('widget_anim_done')).length).toBe(1);
    const start = await page.evaluate(() => performance.now());
    await send(snapshot({ phase: 'recording', expanded: true }));
    await expect.poll(async () => (await calls('widget_anim_done')).length, { timeout: 3000 }).toBe(2);
    const done = (await calls('widget_anim_done'))[1];
    expect(done.at - start).toBeGreaterThanOrEqual(395);
    expect(done.at - start).toBeLessThan(1500);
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
