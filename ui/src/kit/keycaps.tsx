import type { JSX } from 'preact';

const CAP_TEXT: Record<string, string> = {
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
  Enter: '↵',
  Escape: 'Esc',
  ' ': 'Space',
  Space: 'Space',
};

/** Splits a binding text at "+"; a trailing empty part is the "+" key itself ("Ctrl++"). */
export function splitKeys(binding: string): string[] {
  if (binding === '') return [];
  const parts = binding.split('+');
  if (parts[parts.length - 1] === '') {
    while (parts.length > 0 && parts[parts.length - 1] === '') parts.pop();
    parts.push('+');
  }
  return parts.filter((p) => p !== '');
}

export function capText(part: string): string {
  return CAP_TEXT[part] ?? part;
}

/** How a shortcut is announced: the caps' texts, "Ctrl" written as "Control". */
export function announcedKeys(binding: string): string {
  return splitKeys(binding)
    .map((p) => (p === 'Ctrl' ? 'Control' : capText(p)))
    .join('+');
}

export function KeyCaps({ keys, size = 'md' }: { keys: string; size?: 'sm' | 'md' }): JSX.Element {
  return (
    <span class={`ql-keycaps ql-keycaps-${size}`}>
      <span class="ql-keycaps-caps" aria-hidden="true">
        {splitKeys(keys).map((part, i) => (
          <kbd key={i} class="ql-keycap">
            {capText(part)}
          </kbd>
        ))}
      </span>
      <span class="ql-visually-hidden">{announcedKeys(keys)}</span>
    </span>
  );
}
