import { BASE_PALETTE, PRODUCT_ACCENT, tokenProperty, type AccentSet, type ResolvedTheme } from './tokens';

export type { ResolvedTheme } from './tokens';
export type ThemeSetting = 'dark' | 'light' | 'system';
export type ReduceMotionSetting = 'system' | 'on' | 'off';

export const DARK_QUERY = '(prefers-color-scheme: dark)';
export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

/** The pieces of the window the theme needs; tests hand in their own. */
export interface ThemeHost {
  root: HTMLElement;
  matchMedia(query: string): MediaQueryList;
}

function defaultHost(): ThemeHost {
  return { root: document.documentElement, matchMedia: (q) => window.matchMedia(q) };
}

function matches(host: ThemeHost, query: string): boolean {
  try {
    return host.matchMedia(query).matches;
  } catch {
    return false;
  }
}

export function resolveTheme(setting: ThemeSetting, host: ThemeHost = defaultHost()): ResolvedTheme {
  if (setting === 'dark' || setting === 'light') return setting;
  return matches(host, DARK_QUERY) ? 'dark' : 'light';
}

export function motionReduced(setting: ReduceMotionSetting, host: ThemeHost = defaultHost()): boolean {
  if (setting === 'on') return true;
  if (setting === 'off') return false;
  return matches(host, REDUCED_MOTION_QUERY);
}

/**
 * Writes the resolved theme's palette and then the accent set to the root,
 * sets `data-theme`, the colour scheme and `data-motion`. Returns the resolved theme.
 */
export function applyTheme(
  theme: ThemeSetting,
  accent: AccentSet = PRODUCT_ACCENT,
  reduceMotion: ReduceMotionSetting = 'system',
  host: ThemeHost = defaultHost(),
): ResolvedTheme {
  const resolved = resolveTheme(theme, host);
  const { root } = host;
  for (const tokens of [BASE_PALETTE[resolved], accent[resolved]]) {
    for (const [name, value] of Object.entries(tokens)) root.style.setProperty(tokenProperty(name), value);
  }
  root.setAttribute('data-theme', resolved);
  root.style.colorScheme = resolved;
  root.setAttribute('data-motion', motionReduced(reduceMotion, host) ? 'reduce' : 'full');
  return resolved;
}

/** Runs `onChange` whenever either media query changes; returns the function that stops watching. */
export function watchSystemTheme(onChange: () => void, host: ThemeHost = defaultHost()): () => void {
  const lists: MediaQueryList[] = [];
  for (const query of [DARK_QUERY, REDUCED_MOTION_QUERY]) {
    try {
      lists.push(host.matchMedia(query));
    } catch {
      // A host without media queries has nothing to watch.
    }
  }
  const listener = () => onChange();
  for (const list of lists) list.addEventListener('change', listener);
  return () => {
    for (const list of lists) list.removeEventListener('change', listener);
  };
}
