import type { ComponentChildren, JSX, RefObject } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useId, useLayoutEffect, useRef } from 'preact/hooks';
import { focusableIn } from './focus';
import { IconButton } from './button';

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title: ComponentChildren;
  description?: ComponentChildren;
  /** Label of the close button (the page's "common.close" text). */
  closeLabel: string;
  children?: ComponentChildren;
  footer?: ComponentChildren;
  /** Element that gets the focus on opening; else the first focusable one. */
  initialFocus?: RefObject<HTMLElement>;
  /** A press on the backdrop closes unless this is false. */
  closeOnBackdrop?: boolean;
  /** 720 px instead of 480 px. */
  wide?: boolean;
  /** Confirmations use the alert-dialog role. */
  alert?: boolean;
}

/**
 * A modal dialog over a scrim. Focus moves in on opening and back to where it
 * was on closing; Escape closes; Tab and Shift+Tab wrap inside.
 */
export function Dialog(props: DialogProps): JSX.Element | null {
  if (!props.open) return null;
  return createPortal(<OpenDialog {...props} />, document.body);
}

function OpenDialog({
  onClose,
  title,
  description,
  closeLabel,
  children,
  footer,
  initialFocus,
  closeOnBackdrop = true,
  wide = false,
  alert = false,
}: DialogProps): JSX.Element {
  const titleId = useId();
  const descriptionId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const closing = useRef(false);

  useLayoutEffect(() => {
    const returnTo = document.activeElement as HTMLElement | null;
    const target = initialFocus?.current ?? (panel.current ? focusableIn(panel.current)[0] : null) ?? panel.current;
    target?.focus();
    return () => {
      closing.current = true;
      if (returnTo && returnTo.isConnected && typeof returnTo.focus === 'function') returnTo.focus();
    };
  }, []);

  // Focus that lands outside (a click on the scrim, a page script) is brought back in.
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const root = panel.current;
      if (closing.current || !root || root.contains(e.target as Node)) return;
      if (!isTopmost(root)) return;
      (focusableIn(root)[0] ?? root).focus();
    };
    document.addEventListener('focusin', onFocusIn);
    return () => document.removeEventListener('focusin', onFocusIn);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    const root = panel.current;
    if (!root) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = focusableIn(root);
    if (items.length === 0) {
      e.preventDefault();
      root.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !root.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !root.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      class="ql-dialog-scrim"
      onPointerDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // No focus change from the press: the focus stays inside, or goes back to the opener.
        e.preventDefault();
        if (closeOnBackdrop) onCloseRef.current();
      }}
    >
      <div
        ref={panel}
        class={wide ? 'ql-dialog ql-dialog-wide' : 'ql-dialog'}
        role={alert ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description !== undefined ? descriptionId : undefined}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div class="ql-dialog-header">
          <div class="ql-dialog-heading">
            <h2 id={titleId} class="ql-dialog-title">
              {title}
            </h2>
            {description !== undefined && (
              <p id={descriptionId} class="ql-dialog-description">
                {description}
              </p>
            )}
          </div>
          <IconButton icon="close" label={closeLabel} tooltip={false} size="sm" onClick={() => onCloseRef.current()} />
        </div>
        {children !== undefined && <div class="ql-dialog-body">{children}</div>}
        {footer !== undefined && <div class="ql-dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}

function isTopmost(root: HTMLElement): boolean {
  const modals = document.querySelectorAll('[aria-modal="true"]');
  return modals[modals.length - 1] === root;
}
