import { createContext, type ComponentChildren, type JSX } from 'preact';
import { useContext, useLayoutEffect, useState } from 'preact/hooks';
import { applyTheme, watchSystemTheme, type ReduceMotionSetting, type ResolvedTheme, type ThemeSetting } from './theme';
import { PRODUCT_ACCENT, type AccentSet } from './tokens';

const ResolvedThemeContext = createContext<ResolvedTheme>('dark');

/** The theme in force, "dark" or "light" (the theme cards name it). */
export function useResolvedTheme(): ResolvedTheme {
  return useContext(ResolvedThemeContext);
}

/**
 * Applies the theme and motion settings to the document root, again whenever
 * they or the system's colour scheme or reduced-motion preference change.
 */
export function ThemeProvider({
  theme,
  reduceMotion,
  accent = PRODUCT_ACCENT,
  children,
}: {
  theme: ThemeSetting;
  reduceMotion: ReduceMotionSetting;
  accent?: AccentSet;
  children?: ComponentChildren;
}): JSX.Element {
  const [resolved, setResolved] = useState<ResolvedTheme>(() => applyTheme(theme, accent, reduceMotion));
  useLayoutEffect(() => {
    const apply = () => setResolved(applyTheme(theme, accent, reduceMotion));
    apply();
    return watchSystemTheme(apply);
  }, [theme, reduceMotion, accent]);
  return <ResolvedThemeContext.Provider value={resolved}>{children}</ResolvedThemeContext.Provider>;
}
