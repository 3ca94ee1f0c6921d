import type { ComponentChildren, JSX } from 'preact';
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface ChoiceOption<V extends string> {
  value: V;
  label: ComponentChildren;
  disabled?: boolean;
}

/** Index of the next enabled option from `from` in `step` direction, wrapping around; -1 when none. */
export function nextEnabled(disabled: boolean[], from: number, step: 1 | -1): number {
  const n = disabled.length;
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n;
    if (!disabled[at]) return at;
  }
  return -1;
}

function edgeEnabled(disabled: boolean[], end: boolean): number {
  const order = disabled.map((_, i) => i);
  if (end) order.reverse();
  return order.find((i) => !disabled[i]) ?? -1;
}

/**
 * A radio group of 2 to 5 options with a sliding indicator under the chosen
 * one. Arrow keys choose the next or previous enabled option with
 * wrap-around, Home the first, End the last.
 */
export function Segmented<V extends string>({
  label,
  options,
  value,
  onChange,
  disabled = false,
}: {
  label: string;
  options: ChoiceOption<V>[];
  value: V;
  onChange: (value: V) => void;
  disabled?: boolean;
}): JSX.Element {
  const group = useRef<HTMLDivElement>(null);
  const [indicator, setIndicator] = useState<{ left: number; width: number } | null>(null);
  const chosen = options.findIndex((o) => o.value === value);

  // The indicator follows the chosen option's box, also when labels change width
  // (another language, a font that finished loading).
  const measure = () => {
    const el = group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[chosen];
    const next = el ? { left: el.offsetLeft, width: el.offsetWidth } : null;
    setIndicator((prev) => (prev?.left === next?.left && prev?.width === next?.width ? prev : next));
  };
  useLayoutEffect(measure);
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !group.current) return;
    const observer = new ResizeObserver(() => measure());
    for (const el of group.current.querySelectorAll('[role="radio"]')) observer.observe(el);
    return () => observer.disconnect();
  }, [chosen, options.length]);

  const choose = (index: number) => {
    if (index < 0) return;
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[index]?.focus();
    if (options[index].value !== value) onChange(options[index].value);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const off = options.map((o) => disabled || Boolean(o.disabled));
    const from = chosen < 0 ? 0 : chosen;
    let target: number | null = null;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') target = nextEnabled(off, from, 1);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') target = nextEnabled(off, from, -1);
    else if (e.key === 'Home') target = edgeEnabled(off, false);
    else if (e.key === 'End') target = edgeEnabled(off, true);
    if (target === null) return;
    e.preventDefault();
    choose(target);
  };

  return (
    <div ref={group} role="radiogroup" aria-label={label} class="ql-segmented" onKeyDown={onKeyDown}>
      {indicator && (
        <span class="ql-segmented-indicator" style={{ transform: `translateX(${indicator.left}px)`, width: `${indicator.width}px` }} />
      )}
      {options.map((option, i) => {
        const checked = i === chosen;
        const off = disabled || Boolean(option.disabled);
        return (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={checked ? 'true' : 'false'}
            disabled={off}
            tabIndex={checked || (chosen < 0 && i === 0) ? 0 : -1}
            class={checked ? 'ql-segment ql-segment-checked' : 'ql-segment'}
            onClick={() => choose(i)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export interface TabItem<V extends string> {
  value: V;
  label: ComponentChildren;
  count?: number;
}

/** A tab list with optional counts; arrows move with wrap-around, Home and End jump, moving selects. Only the selected panel is present. */
export function Tabs<V extends string>({
  label,
  tabs,
  selected,
  onSelect,
  children,
  formatCount = String,
}: {
  label: string;
  tabs: TabItem<V>[];
  selected: V;
  onSelect: (value: V) => void;
  /** The selected tab's panel. */
  children?: ComponentChildren;
  formatCount?: (n: number) => string;
}): JSX.Element {
  const list = useRef<HTMLDivElement>(null);
  const baseId = `ql-tabs-${useId()}`;
  const index = tabs.findIndex((t) => t.value === selected);

  const select = (i: number) => {
    list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[i]?.focus();
    if (tabs[i].value !== selected) onSelect(tabs[i].value);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const n = tabs.length;
    const from = index < 0 ? 0 : index;
    let target: number | null = null;
    if (e.key === 'ArrowRight') target = (from + 1) % n;
    else if (e.key === 'ArrowLeft') target = (from - 1 + n) % n;
    else if (e.key === 'Home') target = 0;
    else if (e.key === 'End') target = n - 1;
    if (target === null) return;
    e.preventDefault();
    select(target);
  };

  return (
    <div class="ql-tabs">
      <div ref={list} role="tablist" aria-label={label} class="ql-tablist" onKeyDown={onKeyDown}>
        {tabs.map((tab, i) => (
          <button
            key={tab.value}
            type="button"
            role="tab"
            id={`${baseId}-tab-${i}`}
            aria-selected={i === index ? 'true' : 'false'}
            aria-controls={i === index ? `${baseId}-panel` : undefined}
            tabIndex={i === index ? 0 : -1}
            class={i === index ? 'ql-tab ql-tab-selected' : 'ql-tab'}
            onClick={() => select(i)}
          >
            <span>{tab.label}</span>
            {tab.count !== undefined && <span class="ql-tab-count">{formatCount(tab.count)}</span>}
          </button>
        ))}
      </div>
      {index >= 0 && (
        <div role="tabpanel" id={`${baseId}-panel`} aria-labelledby={`${baseId}-tab-${index}`} class="ql-tabpanel">
          {children}
        </div>
      )}
    </div>
  );
}
