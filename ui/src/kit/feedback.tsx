import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Icon, type IconName } from './icons';

export type StatusTone = 'info' | 'success' | 'warning' | 'danger';

const TONE_ICON: Record<StatusTone, IconName> = {
  info: 'info',
  success: 'checkCircle',
  warning: 'warning',
  danger: 'cross',
};

export function toneIcon(tone: StatusTone): IconName {
  return TONE_ICON[tone];
}

/** A turning ring, 10 px unless told otherwise. */
export function Spinner({ size = 10, label }: { size?: number; label?: string }): JSX.Element {
  return (
    <span
      class="ql-spinner"
      style={{ width: `${size}px`, height: `${size}px` }}
      role={label ? 'status' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
    />
  );
}

export type DotTone = 'success' | 'warning' | 'error' | 'idle' | 'recording' | 'processing';

/** A 6 px status dot; "recording" pulses, "processing" is a spinner. */
export function StatusDot({ tone, label }: { tone: DotTone; label?: string }): JSX.Element {
  if (tone === 'processing') return <Spinner size={10} label={label} />;
  return (
    <span
      class={`ql-dot ql-dot-${tone}`}
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
    />
  );
}

export type BadgeTone = 'neutral' | 'accent' | 'info' | 'success' | 'warning' | 'danger';

export function Badge({
  tone = 'neutral',
  variant,
  icon,
  children,
  ...rest
}: {
  tone?: BadgeTone;
  /** "soon" and "alpha" badges are written in capitals. */
  variant?: 'soon' | 'alpha';
  icon?: IconName | 'spinner';
  children: ComponentChildren;
} & Omit<JSX.HTMLAttributes<HTMLSpanElement>, 'icon' | 'class'>): JSX.Element {
  const classes = ['ql-badge', `ql-badge-${tone}`];
  if (variant) classes.push('ql-badge-caps', `ql-badge-${variant}`);
  return (
    <span {...rest} class={classes.join(' ')}>
      {icon === 'spinner' ? <Spinner size={10} /> : icon ? <Icon name={icon} size={12} /> : null}
      <span>{children}</span>
    </span>
  );
}

/** A tinted block with an icon by tone, a title, an optional body and actions. */
export function InlineStatus({
  tone,
  title,
  body,
  actions,
  icon,
  live,
}: {
  tone: StatusTone;
  title: ComponentChildren;
  body?: ComponentChildren;
  actions?: ComponentChildren;
  icon?: IconName;
  /** Announce changes politely. */
  live?: boolean;
}): JSX.Element {
  return (
    <div class={`ql-inline-status ql-tone-${tone}`} aria-live={live ? 'polite' : undefined}>
      <Icon name={icon ?? TONE_ICON[tone]} class="ql-inline-status-icon" />
      <div class="ql-inline-status-text">
        <div class="ql-inline-status-title">{title}</div>
        {body !== undefined && <div class="ql-inline-status-body">{body}</div>}
      </div>
      {actions !== undefined && <div class="ql-inline-status-actions">{actions}</div>}
    </div>
  );
}

/** An icon, a title, an optional text and action; page-size or inline. */
export function EmptyState({
  title,
  text,
  action,
  icon = 'inbox',
  size = 'page',
  variant = 'empty',
}: {
  title: ComponentChildren;
  text?: ComponentChildren;
  action?: ComponentChildren;
  icon?: IconName;
  size?: 'page' | 'inline';
  variant?: 'empty' | 'error' | 'loading';
}): JSX.Element {
  return (
    <div class={`ql-empty ql-empty-${size} ql-empty-${variant}`} aria-busy={variant === 'loading' ? 'true' : undefined}>
      <div class="ql-empty-icon">
        {variant === 'loading' ? <Spinner size={20} /> : <Icon name={variant === 'error' ? 'warning' : icon} size={20} />}
      </div>
      <div class="ql-empty-title">{title}</div>
      {text !== undefined && <div class="ql-empty-text">{text}</div>}
      {action !== undefined && <div class="ql-empty-action">{action}</div>}
    </div>
  );
}

export const SKELETON_DELAY_MS = 200;

/** Placeholder rows, shown only once loading has lasted 200 ms so quick answers never flash them. */
export function SkeletonRows({ count = 3, height = 40 }: { count?: number; height?: number }): JSX.Element | null {
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setVisible(true), SKELETON_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  if (!visible) return null;
  return (
    <div class="ql-skeleton" aria-hidden="true">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} class="ql-skeleton-row" style={{ height: `${height}px` }} />
      ))}
    </div>
  );
}
