// Colour tokens of the two themes. Each becomes a custom property on the
// document root: "--tv-" + the name in kebab case (bgApp → --tv-bg-app,
// brand1 → --tv-brand-1).

export type ResolvedTheme = 'dark' | 'light';
export type TokenSet = Record<string, string>;

export const BASE_PALETTE: Record<ResolvedTheme, TokenSet> = {
  dark: {
    bgApp: '#0b0b10',
    bgSidebar: '#0f0f15',
    bgSurface: '#14141b',
    bgRaised: '#1b1b24',
    bgOverlay: '#1f1f29',
    bgInset: '#08080c',
    borderSubtle: '#1d1d27',
    border: '#272733',
    borderStrong: '#66667a',
    textPrimary: '#ededf2',
    textSecondary: '#b4b4c0',
    textMuted: '#9898a7',
    textDisabled: '#5c5c69',
    stateHover: 'rgb(237 237 242 / 0.05)',
    stateSelected: 'rgb(237 237 242 / 0.08)',
    statePressed: 'rgb(237 237 242 / 0.11)',
    statusSuccess: '#3fcf7a',
    statusSuccessText: '#3fcf7a',
    statusWarning: '#f0b545',
    statusWarningText: '#f0b545',
    statusDanger: '#f26b6b',
    statusDangerText: '#f58080',
    statusInfo: '#5aa8f5',
    statusInfoText: '#6fb4f7',
    brand1: '#eab308',
    brand2: '#a855f7',
    brand3: '#6366f1',
    scrim: 'rgb(0 0 0 / 0.72)',
    windowClose: '#c42b1c',
    windowCloseContrast: '#ffffff',
    shadow1: '0 1px 2px rgb(0 0 0 / 0.35), inset 0 1px 0 rgb(255 255 255 / 0.03)',
    shadow2: '0 10px 28px -8px rgb(0 0 0 / 0.6), 0 2px 6px rgb(0 0 0 / 0.35)',
    shadow3: '0 24px 64px -12px rgb(0 0 0 / 0.7), 0 0 0 1px rgb(255 255 255 / 0.04)',
  },
  light: {
    bgApp: '#f6f6f9',
    bgSidebar: '#efeff4',
    bgSurface: '#ffffff',
    bgRaised: '#ffffff',
    bgOverlay: '#ffffff',
    bgInset: '#ededf2',
    borderSubtle: '#e8e8ee',
    border: '#dcdce4',
    borderStrong: '#8d8d9b',
    textPrimary: '#17171c',
    textSecondary: '#45454f',
    textMuted: '#62626e',
    textDisabled: '#a3a3ad',
    stateHover: 'rgb(23 23 28 / 0.045)',
    stateSelected: 'rgb(23 23 28 / 0.07)',
    statePressed: 'rgb(23 23 28 / 0.1)',
    statusSuccess: '#16834a',
    statusSuccessText: '#12703f',
    statusWarning: '#a86400',
    statusWarningText: '#8f5600',
    statusDanger: '#cf2f2f',
    statusDangerText: '#b42323',
    statusInfo: '#1f6fc4',
    statusInfoText: '#1a5fa8',
    brand1: '#ca8a04',
    brand2: '#9333ea',
    brand3: '#4f46e5',
    scrim: 'rgb(23 23 28 / 0.4)',
    windowClose: '#c42b1c',
    windowCloseContrast: '#ffffff',
    shadow1: '0 1px 2px rgb(23 23 28 / 0.06), 0 1px 1px rgb(23 23 28 / 0.03)',
    shadow2: '0 12px 32px -10px rgb(23 23 28 / 0.18), 0 2px 6px rgb(23 23 28 / 0.06)',
    shadow3: '0 24px 64px -16px rgb(23 23 28 / 0.28), 0 0 0 1px rgb(23 23 28 / 0.04)',
  },
};

/** An accent set per theme; written after the base palette, so it overrides it. */
export type AccentSet = Record<ResolvedTheme, TokenSet>;

/** The product's own accent. */
export const PRODUCT_ACCENT: AccentSet = {
  dark: {
    accent: '#a5d65a',
    accentHover: '#b4e070',
    accentActive: '#94c447',
    accentContrast: '#0b0b10',
    accentText: '#a5d65a',
    accentSoft: 'rgb(165 214 90 / 0.16)',
    glow: 'rgb(165 214 90 / 0.28)',
    focusRing: '#a5d65a',
    moduleVoice: '#a5d65a',
  },
  light: {
    accent: '#4f7a12',
    accentHover: '#456b10',
    accentActive: '#3b5c0d',
    accentContrast: '#ffffff',
    accentText: '#456b10',
    accentSoft: 'rgb(79 122 18 / 0.1)',
    glow: 'rgb(79 122 18 / 0.14)',
    focusRing: '#4f7a12',
    moduleVoice: '#4f7a12',
  },
};

/** "bgApp" → "--tv-bg-app", "brand1" → "--tv-brand-1": every capital and every digit run starts a word. */
export function tokenProperty(name: string): string {
  const words = name.match(/[A-Z]?[a-z]+|[A-Z]+(?![a-z])|\d+/g) ?? [name];
  return `--tv-${words.map((w) => w.toLowerCase()).join('-')}`;
}
