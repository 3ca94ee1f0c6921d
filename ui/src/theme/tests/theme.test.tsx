import { act, cleanup, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyTheme, DARK_QUERY, REDUCED_MOTION_QUERY, resolveTheme, watchSystemTheme } from '../theme';
import { ThemeProvider, useResolvedTheme } from '../theme_provider';
import { BASE_PALETTE, PRODUCT_ACCENT, tokenProperty } from '../tokens';
import { fakeMedia } from './fake_media';

const root = () => document.documentElement;
const prop = (name: string) => root().style.getPropertyValue(name);

function resetRoot() {
  root().removeAttribute('style');
  root().removeAttribute('data-theme');
  root().removeAttribute('data-motion');
}

let media = fakeMedia({});
beforeEach(() => {
  resetRoot();
  media = fakeMedia({ [DARK_QUERY]: true, [REDUCED_MOTION_QUERY]: false });
  window.matchMedia = media.matchMedia;
});
afterEach(() => cleanup());

describe('tokens', () => {
  it.each([
    ['bgApp', '--tv-bg-app'],
    ['brand1', '--tv-brand-1'],
    ['statusSuccessText', '--tv-status-success-text'],
    ['windowCloseContrast', '--tv-window-close-contrast'],
    ['shadow3', '--tv-shadow-3'],
    ['focusRing', '--tv-focus-ring'],
    ['border', '--tv-border'],
  ])('%s is written as %s', (name, property) => {
    expect(tokenProperty(name)).toBe(property);
  });

  it('both themes have the same tokens, as do both accent sets', () => {
    expect(Object.keys(BASE_PALETTE.light).sort()).toEqual(Object.keys(BASE_PALETTE.dark).sort());
    expect(Object.keys(PRODUCT_ACCENT.light).sort()).toEqual(Object.keys(PRODUCT_ACCENT.dark).sort());
    expect(Object.keys(BASE_PALETTE.dark)).toHaveLength(33);
    expect(Object.keys(PRODUCT_ACCENT.dark)).toHaveLength(9);
  });
});

describe('apply', () => {
  it.each([
    ['dark', true, 'dark'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
  ] as const)('theme %s with a dark system %s resolves to %s', (setting, systemDark, expected) => {
    media.set(DARK_QUERY, systemDark);
    expect(resolveTheme(setting)).toBe(expected);
    expect(applyTheme(setting)).toBe(expected);
    expect(root().getAttribute('data-theme')).toBe(expected);
    expect(root().style.colorScheme).toBe(expected);
  });

  it('writes every token of the palette and then the accent set', () => {
    applyTheme('light');
    for (const [name, value] of Object.entries({ ...BASE_PALETTE.light, ...PRODUCT_ACCENT.light })) {
      expect(prop(tokenProperty(name)), name).toBe(value);
    }
    expect(prop('--tv-bg-app')).toBe('#f6f6f9');
    expect(prop('--tv-accent')).toBe('#4f7a12');
  });

  it('the accent set overrides the base palette', () => {
    const accent = {
      dark: { ...PRODUCT_ACCENT.dark, bgApp: '#000001' },
      light: { ...PRODUCT_ACCENT.light, bgApp: '#000002' },
    };
    applyTheme('dark', accent);
    expect(prop('--tv-bg-app')).toBe('#000001');
  });

  it.each([
    ['on', false, 'reduce'],
    ['on', true, 'reduce'],
    ['off', true, 'full'],
    ['off', false, 'full'],
    ['system', true, 'reduce'],
    ['system', false, 'full'],
  ] as const)('reduced motion %s with the system asking %s gives %s', (setting, systemReduce, expected) => {
    media.set(REDUCED_MOTION_QUERY, systemReduce);
    applyTheme('dark', PRODUCT_ACCENT, setting);
    expect(root().getAttribute('data-motion')).toBe(expected);
  });

  it('watching runs on either query and stops when asked', () => {
    let runs = 0;
    const stop = watchSystemTheme(() => runs++);
    media.set(DARK_QUERY, false);
    media.set(REDUCED_MOTION_QUERY, true);
    expect(runs).toBe(2);
    stop();
    media.set(DARK_QUERY, true);
    expect(runs).toBe(2);
    expect(media.listenerCount()).toBe(0);
  });
});

function ShowTheme() {
  return <span data-testid="resolved">{useResolvedTheme()}</span>;
}

describe('provider', () => {
  it('with "system", a switch of the system scheme re-colours the page at once', () => {
    media.set(DARK_QUERY, true);
    const view = render(
      <ThemeProvider theme="system" reduceMotion="system">
        <ShowTheme />
      </ThemeProvider>,
    );
    expect(view.getByTestId('resolved').textContent).toBe('dark');
    expect(prop('--tv-bg-app')).toBe('#0b0b10');
    act(() => media.set(DARK_QUERY, false));
    expect(view.getByTestId('resolved').textContent).toBe('light');
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(prop('--tv-bg-app')).toBe('#f6f6f9');
  });

  it('a fixed theme ignores the system scheme; a setting change applies at once', () => {
    const view = render(<ThemeProvider theme="light" reduceMotion="off" />);
    act(() => media.set(DARK_QUERY, true));
    expect(root().getAttribute('data-theme')).toBe('light');
    view.rerender(<ThemeProvider theme="dark" reduceMotion="off" />);
    expect(root().getAttribute('data-theme')).toBe('dark');
  });

  it('reduced motion "on" holds whatever the system says, and "system" follows it live', () => {
    const view = render(<ThemeProvider theme="dark" reduceMotion="on" />);
    act(() => media.set(REDUCED_MOTION_QUERY, false));
    expect(root().getAttribute('data-motion')).toBe('reduce');
    view.rerender(<ThemeProvider theme="dark" reduceMotion="system" />);
    expect(root().getAttribute('data-motion')).toBe('full');
    act(() => media.set(REDUCED_MOTION_QUERY, true));
    expect(root().getAttribute('data-motion')).toBe('reduce');
  });

  it('stops watching when it goes away', () => {
    const view = render(<ThemeProvider theme="system" reduceMotion="system" />);
    expect(media.listenerCount()).toBe(2);
    view.unmount();
    expect(media.listenerCount()).toBe(0);
  });
});
