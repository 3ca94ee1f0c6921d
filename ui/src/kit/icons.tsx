import type { JSX } from 'preact';

// The application's line icons, one table for every page, drawn on a 16-unit
// grid with the current colour.
const PATHS = {
  // Status and controls.
  info: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM8 7.25v4M8 4.75v.01',
  check: 'M3.5 8.5l3 3 6-7',
  checkCircle: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM5.25 8.25l1.9 1.9 3.6-4.1',
  warning: 'M8 2 1.5 13.5h13L8 2ZM8 6.5v3.25M8 11.75v.01',
  cross: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM5.75 5.75l4.5 4.5M10.25 5.75l-4.5 4.5',
  close: 'M4 4l8 8M12 4l-8 8',
  search: 'M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10ZM10.6 10.6 14 14',
  chevronDown: 'M4 6l4 4 4-4',
  plus: 'M8 3v10M3 8h10',
  minus: 'M4 8h8',
  sparkles: 'M6 2.5 7.2 5.8 10.5 7 7.2 8.2 6 11.5 4.8 8.2 1.5 7l3.3-1.2L6 2.5ZM12 9.5l.6 1.4 1.4.6-1.4.6-.6 1.4-.6-1.4-1.4-.6 1.4-.6.6-1.4Z',
  inbox: 'M1.75 9.5h3.5l1 1.75h3.5l1-1.75h3.5M3.5 3h9l1.75 6.5V13h-12.5V9.5L3.5 3Z',
  trash: 'M2.5 4.25h11M6.25 4.25V2.5h3.5v1.75M4 4.25l.75 9.25h6.5L12 4.25',
  copy: 'M5.5 5.5h8v8h-8zM10.5 5.5v-3h-8v8h3',
  clipboard: 'M5.5 2.5h5v2h-5zM5.5 3.5h-2v10h9v-10h-2',
  eye: 'M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8ZM8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4Z',
  eyeOff: 'M2 2l12 12M6.6 6.6a2 2 0 0 0 2.8 2.8M4.2 4.7C2.5 5.9 1.5 8 1.5 8S4 12.5 8 12.5c1.3 0 2.5-.5 3.5-1.1M7 3.6c.3 0 .7-.1 1-.1 4 0 6.5 4.5 6.5 4.5s-.5 1-1.5 2',
  play: 'M5 3.5v9l7-4.5-7-4.5Z',
  pause: 'M5.5 3.5v9M10.5 3.5v9',
  restore: 'M2.5 8a5.5 5.5 0 1 0 1.6-3.9M2.5 2.5v3h3',
  refresh: 'M13.5 8a5.5 5.5 0 1 1-1.6-3.9M13.5 2.5v3h-3',
  download: 'M8 2v8.5M4.75 7.25 8 10.5l3.25-3.25M2.5 13.5h11',
  clock: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM8 4.5V8l2.5 1.5',
  signalOff: 'M2.5 13.5v-2M5.5 13.5V9M8.5 13.5v-7M11.5 13.5V4M2 2l12 12',
  // Things the program deals with.
  waveform: 'M2 8h1M4.5 5.5v5M7 3v10M9.5 5v6M12 6.5v3M14 8h0',
  microphone: 'M8 1.75A2.25 2.25 0 0 0 5.75 4v3.5a2.25 2.25 0 0 0 4.5 0V4A2.25 2.25 0 0 0 8 1.75ZM3.75 7.5a4.25 4.25 0 0 0 8.5 0M8 11.75v2.5M5.75 14.25h4.5',
  mouse: 'M8 1.5c-2.5 0-4 1.8-4 4v5c0 2.2 1.5 4 4 4s4-1.8 4-4v-5c0-2.2-1.5-4-4-4ZM8 4v2.5',
  keyboard: 'M1.75 4h12.5v8H1.75zM4 6.5h.01M6.5 6.5h.01M9 6.5h.01M11.5 6.5h.01M5 9.5h6',
  cloud: 'M4.5 12.5a3 3 0 0 1-.4-6A4 4 0 0 1 11.8 6a3.25 3.25 0 0 1-.3 6.5h-7Z',
  cpu: 'M4.5 4.5h7v7h-7zM6.5 6.5h3v3h-3zM6 2v2.5M10 2v2.5M6 11.5V14M10 11.5V14M2 6h2.5M2 10h2.5M11.5 6H14M11.5 10H14',
  widget: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM5.5 7v2M8 5.5v5M10.5 7v2',
  dottedCircle: 'M14 8h.01M12.24 12.24h.01M8 14h.01M3.76 12.24h.01M2 8h.01M3.76 3.76h.01M8 2h.01M12.24 3.76h.01',
  person: 'M8 7.5a2.75 2.75 0 1 0 0-5.5 2.75 2.75 0 0 0 0 5.5ZM2.75 14c.4-2.6 2.6-4.25 5.25-4.25s4.85 1.65 5.25 4.25',
  // The frame: navigation and the title bar.
  house: 'M2.5 7.5 8 2.75l5.5 4.75M4 6.5v7h3v-4h2v4h3v-7',
  history: 'M2.75 8A5.25 5.25 0 1 0 4.3 4.3M2.5 2.5v2.25h2.25M8 5v3.25l2.25 1.5',
  book: 'M3 2.75h7.5a1.5 1.5 0 0 1 1.5 1.5v9H4.5A1.5 1.5 0 0 1 3 11.75v-9ZM3 11.75a1.5 1.5 0 0 1 1.5-1.5H12',
  sliders: 'M2.5 4.5h6M11.5 4.5h2M2.5 11.5h2M7.5 11.5h6M10 3v3M6 10v3',
  sidebar: 'M2 3h12v10H2zM6 3v10',
  minimize: 'M3.5 8h9',
  maximize: 'M3.5 3.5h9v9h-9z',
  windowRestore: 'M3.5 5.5h7v7h-7zM5.5 5.5v-2h7v7h-2',
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 16, class: className }: { name: IconName; size?: number; class?: string }): JSX.Element {
  return (
    <svg
      class={className ? `ql-icon ${className}` : 'ql-icon'}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}

/** The product's round mark. */
export function Logo({ size = 18 }: { size?: number }): JSX.Element {
  const bars: [number, number][] = [[180, 240], [324, 440], [468, 600], [612, 440], [756, 240]];
  return (
    <svg width={size} height={size} viewBox="0 0 1024 1024" aria-hidden="true" focusable="false">
      <circle cx="512" cy="512" r="500" fill="#14141b" />
      <circle cx="512" cy="512" r="472" fill="none" stroke="#a5d65a" stroke-width="44" />
      {bars.map(([x, h]) => (
        <rect key={x} x={x - 44} y={512 - h / 2} width="88" height={h} rx="44" fill="#a5d65a" />
      ))}
    </svg>
  );
}
