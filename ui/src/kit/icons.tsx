import type { JSX } from 'preact';

// The kit's line icons, drawn on a 16-unit grid with the current colour.
const PATHS = {
  info: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM8 7.25v4M8 4.75v.01',
  check: 'M3.5 8.5l3 3 6-7',
  checkCircle: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM5.25 8.25l1.9 1.9 3.6-4.1',
  warning: 'M8 2 1.5 13.5h13L8 2ZM8 6.5v3.25M8 11.75v.01',
  cross: 'M8 14.5A6.5 6.5 0 1 0 8 1.5a6.5 6.5 0 0 0 0 13ZM5.75 5.75l4.5 4.5M10.25 5.75l-4.5 4.5',
  close: 'M4 4l8 8M12 4l-8 8',
  search: 'M7 12A5 5 0 1 0 7 2a5 5 0 0 0 0 10ZM10.6 10.6 14 14',
  chevronDown: 'M4 6l4 4 4-4',
  plus: 'M8 3v10M3 8h10',
  sparkles: 'M6 2.5 7.2 5.8 10.5 7 7.2 8.2 6 11.5 4.8 8.2 1.5 7l3.3-1.2L6 2.5ZM12 9.5l.6 1.4 1.4.6-1.4.6-.6 1.4-.6-1.4-1.4-.6 1.4-.6.6-1.4Z',
  inbox: 'M1.75 9.5h3.5l1 1.75h3.5l1-1.75h3.5M3.5 3h9l1.75 6.5V13h-12.5V9.5L3.5 3Z',
  trash: 'M2.5 4.25h11M6.25 4.25V2.5h3.5v1.75M4 4.25l.75 9.25h6.5L12 4.25',
  copy: 'M5.5 5.5h8v8h-8zM10.5 5.5v-3h-8v8h3',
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
