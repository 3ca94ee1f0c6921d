import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { act, cleanup, screen } from '@testing-library/preact';
import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_GLOBAL, currentBridge, installBridge } from '../../bridge/bridge';
import { bootstrap, flush } from '../../state/tests/fixtures';
import { start } from '../start';

const host = globalThis as unknown as Record<string, unknown>;
let root: HTMLElement;

beforeEach(() => {
  window.location.hash = '#/home';
  root = document.createElement('div');
  root.id = 'root';
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  cleanup();
  delete host[BRIDGE_GLOBAL];
  delete host.__QUILLORA_PREVIEW__;
});

async function settle() {
  for (let i = 0; i < 5; i++) await act(flush);
}

describe('start', () => {
  it('with the shell’s bridge: bootstrap at once, no preview', async () => {
    const invoke = vi.fn(async () => bootstrap());
    installBridge({ invoke, listen: async () => 1, unlisten: async () => undefined });
    await act(() => start());
    expect(invoke).toHaveBeenCalledWith('app_bootstrap', {});
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Home');
    expect(host.__QUILLORA_PREVIEW__).toBeUndefined();
  });

  it('without a bridge: the preview back end answers, with the address’s options', async () => {
    window.history.replaceState(null, '', '?lang=hu#/history');
    try {
      await act(() => start());
      expect(currentBridge()).not.toBeNull();
      expect(host.__QUILLORA_PREVIEW__).toBeDefined();
      await settle();
      expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Előzmények');
    } finally {
      window.history.replaceState(null, '', '/');
      (host.__QUILLORA_PREVIEW__ as { dispose(): void } | undefined)?.dispose();
    }
  });

  it('a page without #root is a fatal start-up error', async () => {
    root.id = 'other';
    installBridge({ invoke: async () => bootstrap(), listen: async () => 1, unlisten: async () => undefined });
    await expect(start()).rejects.toThrow('index.html has no #root element');
  });
});

describe('the preview stays out of the program', () => {
  it('no module outside the preview imports it, except start-up loading it on demand', () => {
    const src = join(import.meta.dirname, '../..');
    const files = (readdirSync(src, { recursive: true }) as string[])
      .filter((f) => /\.tsx?$/.test(f) && !/(^|\/)(preview|gallery|tests)\//.test(f))
      .map((f) => join(src, f));
    expect(files.length).toBeGreaterThan(20);
    const offenders = files.filter((file) => /^\s*(import|export)\b[^;]*from\s+'[^']*\/preview\//m.test(readFileSync(file, 'utf8')));
    expect(offenders.map((f) => relative(src, f))).toEqual([]);
  });
});
