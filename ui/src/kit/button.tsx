import type { ComponentChildren, JSX, Ref } from 'preact';
import { forwardRef } from 'preact/compat';
import { Spinner } from './feedback';
import { Icon, type IconName } from './icons';
import { Tooltip, type TooltipPlacement } from './tooltip';
import { KeyCaps } from './keycaps';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';
export type ButtonSize = 'lg' | 'md' | 'sm';

type NativeButton = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'size' | 'icon' | 'loading'>;

export interface ButtonProps extends NativeButton {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: IconName;
  /** Shows a spinner in place of the icon, disables the button and marks it busy. */
  loading?: boolean;
  children?: ComponentChildren;
}

export const Button = forwardRef(function Button(
  { variant = 'secondary', size = 'lg', icon, loading = false, disabled, children, class: extra, type, ...rest }: ButtonProps,
  ref: Ref<HTMLButtonElement>,
) {
  const iconSize = size === 'sm' ? 14 : 16;
  const classes = ['ql-button', `ql-button-${variant}`, `ql-button-${size}`];
  if (extra) classes.push(String(extra));
  return (
    <button
      {...rest}
      ref={ref}
      type={(type as 'button' | 'submit' | 'reset' | undefined) ?? 'button'}
      class={classes.join(' ')}
      disabled={Boolean(disabled) || loading}
      aria-busy={loading ? 'true' : undefined}
    >
      {loading ? <Spinner size={iconSize - 4} /> : icon ? <Icon name={icon} size={iconSize} /> : null}
      {children !== undefined && <span class="ql-button-label">{children}</span>}
    </button>
  );
});

export interface IconButtonProps extends Omit<NativeButton, 'label'> {
  label: string;
  icon: IconName;
  /** Shown as key caps in the tooltip. */
  shortcut?: string;
  tooltip?: boolean;
  tooltipPlacement?: TooltipPlacement;
  variant?: 'ghost' | 'secondary';
  size?: ButtonSize;
}

/** A labelled button with one icon, with a tooltip of its label and shortcut unless turned off. */
export const IconButton = forwardRef(function IconButton(
  { label, icon, shortcut, tooltip = true, tooltipPlacement = 'bottom', variant = 'ghost', size = 'md', class: extra, type, ...rest }: IconButtonProps,
  ref: Ref<HTMLButtonElement>,
) {
  const classes = ['ql-icon-button', `ql-button-${variant}`, `ql-icon-button-${size}`];
  if (extra) classes.push(String(extra));
  const button = (
    <button
      {...rest}
      ref={ref}
      type={(type as 'button' | 'submit' | 'reset' | undefined) ?? 'button'}
      class={classes.join(' ')}
      aria-label={label}
      aria-keyshortcuts={shortcut ? shortcut.replace(/\bCtrl\b/g, 'Control') : undefined}
    >
      <Icon name={icon} size={size === 'sm' ? 14 : 16} />
    </button>
  );
  if (!tooltip) return button;
  return (
    <Tooltip
      placement={tooltipPlacement}
      describes={false}
      content={
        <span class="ql-tooltip-with-keys">
          <span>{label}</span>
          {shortcut && <KeyCaps keys={shortcut} size="sm" />}
        </span>
      }
    >
      {button}
    </Tooltip>
  );
});
