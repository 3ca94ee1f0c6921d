import type { JSX } from 'preact';

// Line icons of the Home, History and Dictionary pages, on the kit's 16-unit grid.
const PATHS = {
  waveform: 'M2 8h1M4.5 5.5v5M7 3v10M9.5 5v6M12 6.5v3M14 8h0',
  clipboard: 'M5.5 2.5h5v2h-5zM5.5 3.5h-2v10h9v-10h-2',
  minus: 'M4 8h8',
  eye: 'M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8ZM8 10a2 2 0 1 0 0-4 2 2 0 0 0 0 4Z',
  eyeOff: 'M2 2l12 12M6.6 6.6a2 2 0 0 0 2.8 2.8M4.2 4.7C2.5 5.9 1.5 8 1.5 8S4 12.5 8 12.5c1.3 0 2.5-.5 3.5-1.1M7 3.6c.3 0 .7-.1 1-.1 4 0 6.5 4.5 6.5 4.5s-.5 1-1.5 2',
  mouse: 'M8 1.5c-2.5 0-4 1.8-4 4v5c0 2.2 1.5 4 4 4s4-1.8 4-4v-5c0-2.2-1.5-4-4-4ZM8 4v2.5',
  keyboard: 'M1.5 4h13v8h-13zM4 6.5h0M6.5 6.5h0M9 6.5h0M11.5 6.5h0M5 9.5h6',
  cloud: 'M4.5 12.5a3 3 0 0 1-.4-6A4 4 0 0 1 11.8 6a3.25 3.25 0 0 1-.3 6.5h-7Z',
  cpu: 'M4.5 4.5h7v7h-7zM6.5 6.5h3v3h-3zM6 2v2.5M10 2v2.5M6 11.5V14M10 11.5V14M2 6h2.5M2 10h2.5M11.5 6H14M11.5 10H14',
  play: 'M5 3.5v9l7-4.5-7-4.5Z',
  restore: 'M2.5 8a5.5 5.5 0 1 0 1.6-3.9M2.5 2.5v3h3',
  sparkles: 'M6 2.5 7.2 5.8 10.5 7 7.2 8.2 6 11.5 4.8 8.2 1.5 7l3.3-1.2L6 2.5ZM12 9.5l.6 1.4 1.4.6-1.4.6-.6 1.4-.6-1.4-1.4-.6 1.4-.6.6-1.4Z',
} as const;

export type PageIconName = keyof typeof PATHS;

export function PageIcon({ name, size = 16, class: className }: { name: PageIconName; size?: number; class?: string }): JSX.Element {
  return (
    <svg class={className ? `ql-icon ${className}` : 'ql-icon'} width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} />
    </svg>
  );
}
