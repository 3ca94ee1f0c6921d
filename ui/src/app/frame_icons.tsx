import type { JSX } from 'preact';

// The frame's own line icons on the kit's 16-unit grid.
const PATHS = {
  house: 'M2.5 7.5 8 2.75l5.5 4.75M4 6.5v7h3v-4h2v4h3v-7',
  history: 'M2.75 8A5.25 5.25 0 1 0 4.3 4.3M2.5 2.5v2.25h2.25M8 5v3.25l2.25 1.5',
  book: 'M3 2.75h7.5a1.5 1.5 0 0 1 1.5 1.5v9H4.5A1.5 1.5 0 0 1 3 11.75v-9ZM3 11.75a1.5 1.5 0 0 1 1.5-1.5H12',
  keyboard: 'M1.75 4h12.5v8H1.75zM4 6.5h.01M6.5 6.5h.01M9 6.5h.01M11.5 6.5h.01M5 9.5h6',
  sliders: 'M2.5 4.5h6M11.5 4.5h2M2.5 11.5h2M7.5 11.5h6M10 3v3M6 10v3',
  sidebar: 'M2 3h12v10H2zM6 3v10',
  minimize: 'M3.5 8h9',
  maximize: 'M3.5 3.5h9v9h-9z',
  restore: 'M3.5 5.5h7v7h-7zM5.5 5.5v-2h7v7h-2',
  close: 'M4 4l8 8M12 4l-8 8',
} as const;

export type FrameIconName = keyof typeof PATHS;

export function FrameIcon({ name, size = 16 }: { name: FrameIconName; size?: number }): JSX.Element {
  return (
    <svg class="ql-icon" width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={PATHS[name]} />
    </svg>
  );
}

/** The product's round mark. */
export function Logo({ size = 18 }: { size?: number }): JSX.Element {
  const bars: [number, number][] = [[180, 240], [324, 440], [468, 600], [612, 440], [756, 240]];
  return (
    <svg width={size} height={size} viewBox="0 0 1024 1024" aria-hidden="true">
      <circle cx="512" cy="512" r="500" fill="#14141b" />
      <circle cx="512" cy="512" r="472" fill="none" stroke="#a5d65a" stroke-width="44" />
      {bars.map(([x, h]) => (
        <rect key={x} x={x - 44} y={512 - h / 2} width="88" height={h} rx="44" fill="#a5d65a" />
      ))}
    </svg>
  );
}
