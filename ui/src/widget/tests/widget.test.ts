// The widget's classic script in a jsdom document with a fake bridge, fake
// animation frames and timers.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { available, samples } from '../../preview/tests/payload_samples';

const here = import.meta.dirname;
const publicDir = resolve(here, '../../../public');
const script = readFileSync(resolve(publicDir, 'widget.js'), 'utf8');
const html = readFileSync(resolve(publicDir, 'widget.html'), 'utf8');

type Listener = (message: { event: string; id: number; payload: unknown }) => void;

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** A snapshot as the program writes it (every key, in the program's order). */
function snapshot(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    rev: 1,
    phase: 'idle',
    expanded: false,
    expandLeft: false,
    size: 'm',
    diameter: 36,
    pillWidth: 220,
    discLeft: 1,
    discTop: 1,
    discRight: 2,
    regionFollowsAnimation: true,
    elapsedMs: 0,
    reduceMotion: false,
    locked: false,
    message: null,
    liveText: null,
    ...over,
  };
}

let calls: Call[];
let listeners: Map<string, Listener>;
let readyAnswer: unknown;

function loadPage(options: { bridge?: boolean; systemReduce?: boolean } = {}) {
  const bodyHtml = /<body>([\s\S]*)<\/body>/.exec(html)![1].replace(/<script[\s\S]*<\/script>/, '');
  document.documentElement.removeAttribute('style');
  document.documentElement.removeAttribute('data-motion');
  document.body.innerHTML = bodyHtml;
  calls = [];
  listeners = new Map();
  const w = window as unknown as Record<string, unknown>;
  delete w.__QUILLORA_BRIDGE__;
  if (options.bridge !== false) {
    w.__QUILLORA_BRIDGE__ = {
      invoke(cmd: string, args: Record<string, unknown>) {
        calls.push({ cmd, args });
        if (cmd === 'widget_ready') return Promise.resolve(readyAnswer);
        return Promise.reject({ code: 'internal', message: 'dropped' });
      },
      listen(event: string, handler: Listener) {
        listeners.set(event, handler);
        return Promise.resolve(listeners.size);
      },
      unlisten() {
        return Promise.resolve();
      },
    };
  }
  w.matchMedia = (query: string) => ({ matches: !!options.systemReduce && query.includes('reduce'), media: query });
  // The script runs as a classic script in the page's global scope.
  (0, eval)(script);
}

function emit(event: string, payload: unknown) {
  listeners.get(event)!({ event, id: 1, payload });
}

const pill = () => document.getElementById('pill')!;
const mark = () => document.getElementById('mark')!;
const body = () => document.getElementById('body')!;
const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);

/** Runs n animation frames (16 ms apart). */
function frames(n: number) {
  for (let i = 0; i < n; i++) vi.advanceTimersByTime(16);
}

function pointer(type: string, init: { button?: number; screenX?: number; screenY?: number } = {}) {
  pill().dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
  readyAnswer = null;
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start-up', () => {
  it('subscribes to both events and asks for the first snapshot, drawing its answer', async () => {
    readyAnswer = snapshot({ phase: 'done' });
    loadPage({ systemReduce: true });
    expect([...listeners.keys()]).toEqual(['widget-snapshot', 'audio-level']);
    expect(calls[0]).toEqual({ cmd: 'widget_ready', args: { reducedMotion: true } });
    await vi.advanceTimersByTimeAsync(0);
    expect(pill().getAttribute('data-phase')).toBe('done');
    expect(pill().getAttribute('aria-label')).toBe('Quillora — Done');
  });

  it('without the bridge the static idle disc stays', () => {
    loadPage({ bridge: false });
    expect(calls).toEqual([]);
    expect(pill().getAttribute('aria-label')).toBe('Quillora — Ready');
    expect(mark().querySelectorAll('.ql-mark .bar')).toHaveLength(5);
  });
});

describe('rendering', () => {
  it('an unknown size token draws with the "m" tokens', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ size: 'xl', diameter: 36, pillWidth: 220 }));
    const style = document.documentElement.style;
    expect(style.getPropertyValue('--glyph')).toBe('20px');
    expect(style.getPropertyValue('--gap')).toBe('8px');
    expect(style.getPropertyValue('--pad-end')).toBe('12px');
    expect(style.getPropertyValue('--d')).toBe('36px');
    expect(style.getPropertyValue('--pill')).toBe('220px');
    emit('widget-snapshot', snapshot({ size: 'l', diameter: 44 }));
    expect(style.getPropertyValue('--glyph')).toBe('24px');
    expect(style.getPropertyValue('--time-fs')).toBe('13px');
  });

  it('places the pill by its open side', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ expandLeft: false, discLeft: 10, discTop: 4, discRight: 30 }));
    expect(pill().style.left).toBe('11px');
    expect(pill().style.right).toBe('');
    expect(pill().style.top).toBe('5px');
    emit('widget-snapshot', snapshot({ expandLeft: true, discLeft: 10, discTop: 4, discRight: 30 }));
    expect(pill().style.left).toBe('');
    expect(pill().style.right).toBe('30px');
    expect(pill().getAttribute('data-direction')).toBe('left');
  });

  it('the same phase and message with another open flag only swaps the glyph', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'processing', expanded: false, message: 'Saving' }));
    expect(mark().querySelector('.spinner.disc')).not.toBeNull();
    const bodySpinner = body().querySelector('.spinner');
    expect(bodySpinner).not.toBeNull();
    emit('widget-snapshot', snapshot({ phase: 'processing', expanded: true, message: 'Saving' }));
    expect(mark().querySelector('.spinner.disc')).toBeNull();
    expect(mark().querySelector('svg.ql-mark')).not.toBeNull();
    expect(body().querySelector('.spinner')).toBe(bodySpinner); // body kept
    expect(pill().getAttribute('data-expanded')).toBe('true');
  });

  it('phases draw their glyphs and accessible names', () => {
    loadPage();
    const cases: [string, string, string][] = [
      ['recording', '.rec', 'Quillora — Recording'],
      ['done', 'path[d="M5 12.5l4.5 4.5L19 7.5"]', 'Quillora — Done'],
      ['copied', 'rect[x="8"]', 'Quillora — Copied'],
      ['error', 'circle[r="9"]', 'Quillora — Error'],
      ['idle', 'svg.ql-mark', 'Quillora — Ready'],
      ['weird', 'svg.ql-mark', 'Quillora — Ready'],
    ];
    for (const [phase, selector, label] of cases) {
      emit('widget-snapshot', snapshot({ phase }));
      expect(mark().querySelector(selector), phase).not.toBeNull();
      expect(pill().getAttribute('aria-label')).toBe(label);
    }
    emit('widget-snapshot', snapshot({ phase: 'recording', liveText: { committed: '', tentative: '' } }));
    expect(pill().getAttribute('aria-label')).toBe('Quillora — Recording, live text');
  });

  it('a message holding markup shows as text', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'error', message: '<img src=x onerror=alert(1)><b>bad</b>' }));
    const message = body().querySelector('.message')!;
    expect(message.textContent).toBe('<img src=x onerror=alert(1)><b>bad</b>');
    expect(message.children).toHaveLength(0);
    expect(pill().getAttribute('data-message')).toBe('true');
  });

  it('an empty live line shows "Listening…" and live text is written where it changed', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, liveText: { committed: '', tentative: '' } }));
    const line = body().querySelector('.live')!;
    expect(line.getAttribute('data-empty')).toBe('true');
    expect(line.querySelector('.placeholder')!.textContent).toBe('Listening…');
    expect(body().querySelectorAll('.wave .bar')).toHaveLength(5);
    expect(body().querySelector('.time')).toBeNull();
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, liveText: { committed: 'hello <b>', tentative: 'wor' } }));
    expect(body().querySelector('.live')).toBe(line);
    expect(line.getAttribute('data-empty')).toBe('false');
    expect(line.querySelector('.committed')!.textContent).toBe('hello <b>');
    expect(line.querySelector('.tentative')!.textContent).toBe('wor');
  });

  it('the live line reads as one text: one space between the parts where neither has one', () => {
    loadPage();
    const cases: [committed: string, tentative: string, read: string][] = [
      ['Hello there', 'my friend', 'Hello there my friend'],
      ['Hello there ', 'my friend', 'Hello there my friend'],
      ['Hello there', ' my friend', 'Hello there my friend'],
      ['Hello there\n', 'my', 'Hello there\nmy'],
      ['', 'my friend', 'my friend'],
      ['Hello there', '', 'Hello there'],
      ['Hello', 'world', 'Hello world'],
    ];
    for (const [committed, tentative, read] of cases) {
      emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, liveText: { committed, tentative } }));
      expect(body().querySelector('.live .text')!.textContent, JSON.stringify([committed, tentative])).toBe(read);
    }
  });
});

describe('recording timer', () => {
  it('counts from elapsedMs: 3,725 s shows 62:05, and later snapshots keep it', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, elapsedMs: 3_725_000 }));
    frames(1);
    expect(body().querySelector('.time')!.textContent).toBe('62:05');
    vi.advanceTimersByTime(1000);
    expect(body().querySelector('.time')!.textContent).toBe('62:06');
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, elapsedMs: 0 }));
    frames(1);
    expect(body().querySelector('.time')!.textContent).toBe('62:06');
  });

  it('formats minutes unpadded and seconds padded', () => {
    loadPage();
    for (const [ms, text] of [[7_000, '0:07'], [65_000, '1:05'], [3_660_000, '61:00']] as const) {
      emit('widget-snapshot', snapshot({ phase: 'idle' }));
      emit('widget-snapshot', snapshot({ phase: 'recording', elapsedMs: ms }));
      frames(1);
      expect(body().querySelector('.time')!.textContent).toBe(text);
    }
  });
});

describe('motion', () => {
  it('reduced motion settles two frames after every snapshot and never follows the width', () => {
    loadPage();
    for (const expanded of [true, false, true]) {
      calls = [];
      emit('widget-snapshot', snapshot({ phase: 'recording', expanded, reduceMotion: true, regionFollowsAnimation: false }));
      expect(document.documentElement.getAttribute('data-motion')).toBe('reduce');
      expect(named('widget_anim_done')).toHaveLength(0);
      frames(2);
      expect(named('widget_anim_done')).toEqual([{ cmd: 'widget_anim_done', args: { expanded } }]);
    }
    frames(30);
    vi.advanceTimersByTime(1000);
    expect(named('widget_region')).toHaveLength(0);
  });

  it('an opening pill is followed frame by frame until its transition ends', () => {
    loadPage();
    emit('widget-snapshot', snapshot());
    frames(2);
    calls = [];
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true }));
    frames(5);
    expect(named('widget_region').length).toBeGreaterThanOrEqual(4);
    expect(named('widget_anim_done')).toHaveLength(0);
    const ended = new Event('transitionend') as Event & { propertyName: string };
    Object.defineProperty(ended, 'propertyName', { value: 'width' });
    pill().dispatchEvent(ended);
    expect(named('widget_anim_done')).toEqual([{ cmd: 'widget_anim_done', args: { expanded: true } }]);
    const regions = named('widget_region').length;
    frames(10);
    expect(named('widget_region')).toHaveLength(regions);
  });

  it('a transition end that never comes is settled by the fallback after 400 ms, also without following', () => {
    for (const follows of [true, false]) {
      loadPage();
      emit('widget-snapshot', snapshot());
      frames(2);
      calls = [];
      emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, regionFollowsAnimation: follows }));
      vi.advanceTimersByTime(399);
      expect(named('widget_anim_done'), String(follows)).toHaveLength(0);
      vi.advanceTimersByTime(1);
      expect(named('widget_anim_done'), String(follows)).toEqual([{ cmd: 'widget_anim_done', args: { expanded: true } }]);
      if (!follows) expect(named('widget_region')).toHaveLength(0);
    }
  });

  it('a snapshot that changes neither the open state nor the width settles after paint', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'done' }));
    frames(2);
    expect(named('widget_anim_done')).toHaveLength(1);
  });
});

describe('level', () => {
  it('a null level pushes 0 and 0.3 draws a full bar', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true }));
    emit('audio-level', 0.3);
    const bars = body().querySelectorAll<HTMLElement>('.wave .bar');
    expect(bars).toHaveLength(24);
    expect(bars[23].style.height).toBe('18px');
    expect(bars[22].style.height).toBe('3px');
    emit('audio-level', null);
    expect(bars[23].style.height).toBe('3px');
    expect(bars[22].style.height).toBe('18px');
    // The middle bar of the mark shows the newest level, the first bar the level 3 steps before.
    const markBars = mark().querySelectorAll<SVGElement>('.ql-mark .bar');
    expect(markBars[2].style.transform).toBe('scaleY(0.35)');
    expect(markBars[1].style.transform).toBe('scaleY(1)');
  });

  it('the compact wave shows the five newest levels', () => {
    loadPage();
    emit('widget-snapshot', snapshot({ phase: 'recording', expanded: true, size: 's', liveText: { committed: 'a', tentative: '' } }));
    for (const level of [0.25, 0, 0.1, 0.05, 0.2]) emit('audio-level', level);
    const heights = [...body().querySelectorAll<HTMLElement>('.wave .bar')].map((b) => parseFloat(b.style.height));
    const expected = [14, 3, 5.6, 3, 11.2];
    expect(heights).toHaveLength(5);
    heights.forEach((h, i) => expect(h).toBeCloseTo(expected[i], 6));
  });
});

describe('pointer', () => {
  it('a press moved under 5 px toggles; 5 px drags and its release ends the drag without toggling', () => {
    loadPage();
    calls = [];
    pointer('pointerdown', { button: 0, screenX: 100, screenY: 100 });
    pointer('pointermove', { screenX: 104, screenY: 102 }); // 4.47 px
    pointer('pointerup', { button: 0 });
    expect(calls.map((c) => c.cmd)).toEqual(['widget_toggle_recording']);

    calls = [];
    pointer('pointerdown', { button: 0, screenX: 100, screenY: 100 });
    pointer('pointermove', { screenX: 103, screenY: 104 }); // exactly 5 px
    pointer('pointermove', { screenX: 140, screenY: 104 });
    pointer('pointerup', { button: 0 });
    expect(calls).toEqual([
      { cmd: 'widget_drag_begin', args: {} },
      { cmd: 'widget_drag_end', args: { cancelled: false } },
    ]);
  });

  it('a cancelled pointer ends a drag as cancelled and drops a plain press', () => {
    loadPage();
    calls = [];
    pointer('pointerdown', { button: 0, screenX: 0, screenY: 0 });
    pointer('pointercancel');
    pointer('pointerdown', { button: 0, screenX: 0, screenY: 0 });
    pointer('pointermove', { screenX: 0, screenY: 9 });
    pointer('pointercancel');
    expect(calls).toEqual([
      { cmd: 'widget_drag_begin', args: {} },
      { cmd: 'widget_drag_end', args: { cancelled: true } },
    ]);
  });

  it('a secondary press does nothing; the context menu opens the native menu, never the browser\'s', () => {
    loadPage();
    calls = [];
    pointer('pointerdown', { button: 2, screenX: 0, screenY: 0 });
    pointer('pointerup', { button: 2 });
    expect(calls).toEqual([]);
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    pill().dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    expect(calls).toEqual([{ cmd: 'widget_open_menu', args: {} }]);
  });

  it('entering and leaving report the hover', () => {
    loadPage();
    calls = [];
    pointer('pointerenter');
    pointer('pointerleave');
    expect(calls).toEqual([
      { cmd: 'widget_hover', args: { inside: true } },
      { cmd: 'widget_hover', args: { inside: false } },
    ]);
  });
});

/** A snapshot the program itself wrote (ql_payload_samples, from the real view). */
function real(sample: string): Record<string, unknown> {
  const found = samples.find((s) => s.kind === 'event' && s.name === 'widget-snapshot' && s.sample === sample);
  if (!found) throw new Error(`no widget-snapshot sample "${sample}"`);
  return found.payload as Record<string, unknown>;
}

describe.skipIf(!available)("the program's own snapshots", () => {
  it('carry the keys the page reads, in the order the program writes them', () => {
    for (const name of ['idle', 'recording', 'recordingLive', 'errorMarkup', 'recordingReduced']) {
      expect(Object.keys(real(name)), name).toEqual(Object.keys(snapshot()));
    }
  });

  it('sizes draw their tokens, and an unknown size the "m" tokens', () => {
    loadPage();
    const style = document.documentElement.style;
    emit('widget-snapshot', real('idleLarge'));
    expect(style.getPropertyValue('--d')).toBe(`${real('idleLarge').diameter}px`);
    expect(style.getPropertyValue('--glyph')).toBe('24px');
    emit('widget-snapshot', { ...real('idleSmall'), size: 'xl' });
    expect(style.getPropertyValue('--glyph')).toBe('20px');
    expect(style.getPropertyValue('--gap')).toBe('8px');
  });

  it('processing closed (icon view) draws the disc spinner, open the plain mark', () => {
    loadPage();
    const closed = real('processingIcon');
    const open = real('processing');
    expect([closed.phase, closed.expanded, closed.message]).toEqual(['processing', false, null]);
    expect([open.phase, open.expanded, open.message]).toEqual(['processing', true, null]);
    emit('widget-snapshot', closed);
    expect(mark().querySelector('.spinner.disc')).not.toBeNull();
    emit('widget-snapshot', open);
    expect(mark().querySelector('.spinner.disc')).toBeNull();
    expect(mark().querySelector('svg.ql-mark')).not.toBeNull();
  });

  it('a recording 3,725 s long shows 62:05', () => {
    loadPage();
    const recording = real('recording');
    expect(recording.elapsedMs).toBe(3_725_000);
    emit('widget-snapshot', recording);
    frames(1);
    expect(body().querySelector('.time')!.textContent).toBe('62:05');
  });

  it('the live line shows the program\'s text, tentative after committed', () => {
    loadPage();
    emit('widget-snapshot', real('recordingLive'));
    const line = body().querySelector('.live')!;
    expect(line.querySelector('.committed')!.textContent).toBe('Hello there');
    expect(line.querySelector('.tentative')!.textContent).toBe('my friend');
    expect(line.querySelector('.text')!.textContent).toBe('Hello there my friend');
  });

  it('an error message holding markup shows as text', () => {
    loadPage();
    emit('widget-snapshot', real('errorMarkup'));
    const message = body().querySelector('.message')!;
    expect(message.textContent).toBe('<b>No microphone</b>');
    expect(message.children).toHaveLength(0);
  });

  it('reduced motion settles two frames later and never follows the width', () => {
    loadPage();
    calls = [];
    const reduced = real('recordingReduced');
    expect([reduced.reduceMotion, reduced.regionFollowsAnimation]).toEqual([true, false]);
    emit('widget-snapshot', reduced);
    frames(1);
    expect(named('widget_anim_done')).toHaveLength(0);
    frames(1);
    expect(named('widget_anim_done')).toEqual([{ cmd: 'widget_anim_done', args: { expanded: true } }]);
    frames(30);
    expect(named('widget_region')).toHaveLength(0);
  });
});
