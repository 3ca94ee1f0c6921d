import { cloneElement, isValidElement, type ComponentChildren, type JSX, type VNode } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { placeTooltip, type TooltipPlacement } from './placement';

export type { TooltipPlacement } from './placement';

export const TOOLTIP_DELAY_MS = 400;

function focusVisible(el: Element): boolean {
  try {
    return el.matches(':focus-visible');
  } catch {
    return false;
  }
}

/**
 * Wraps one trigger. Shows 400 ms after the pointer enters, or at once when
 * the trigger gets visible keyboard focus; hides on pointer leave, blur,
 * Escape, any scroll and any resize.
 */
export function Tooltip({
  content,
  placement = 'bottom',
  describes = true,
  children,
}: {
  content: ComponentChildren;
  placement?: TooltipPlacement;
  /** Links the tooltip to the trigger as its description (off when it only repeats the label). */
  describes?: boolean;
  children: VNode;
}): JSX.Element {
  const id = useId();
  const anchorRef = useRef<HTMLSpanElement>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState<{ left: number; top: number; placement: TooltipPlacement } | null>(null);

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const hide = () => {
    cancelTimer();
    setOpen(false);
    setPosition(null);
  };
  const showLater = () => {
    cancelTimer();
    timer.current = setTimeout(() => setOpen(true), TOOLTIP_DELAY_MS);
  };

  useEffect(() => cancelTimer, []);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') hide();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('scroll', hide, true);
    window.addEventListener('resize', hide);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('scroll', hide, true);
      window.removeEventListener('resize', hide);
    };
  }, [open]);

  useLayoutEffect(() => {
    if (!open || !anchorRef.current || !tipRef.current) return;
    const trigger = (anchorRef.current.firstElementChild as HTMLElement | null) ?? anchorRef.current;
    const a = trigger.getBoundingClientRect();
    const t = tipRef.current.getBoundingClientRect();
    setPosition(
      placeTooltip(
        { left: a.left, top: a.top, width: a.width, height: a.height },
        { width: t.width, height: t.height },
        { width: window.innerWidth, height: window.innerHeight },
        placement,
      ),
    );
  }, [open, placement]);

  const trigger =
    describes && isValidElement(children)
      ? cloneElement(children, { 'aria-describedby': open ? id : undefined } as Record<string, unknown>)
      : children;

  return (
    <span
      ref={anchorRef}
      class="ql-tooltip-anchor"
      onPointerEnter={(e) => {
        if (e.pointerType !== 'touch') showLater();
      }}
      onPointerLeave={hide}
      onFocusIn={(e) => {
        if (focusVisible(e.target as Element)) {
          cancelTimer();
          setOpen(true);
        }
      }}
      onFocusOut={hide}
    >
      {trigger}
      {open &&
        createPortal(
          <div
            ref={tipRef}
            id={id}
            role="tooltip"
            aria-hidden={describes ? undefined : 'true'}
            class="ql-tooltip"
            data-placement={position?.placement ?? placement}
            style={{
              left: `${position?.left ?? 0}px`,
              top: `${position?.top ?? 0}px`,
              visibility: position ? 'visible' : 'hidden',
            }}
          >
            {content}
          </div>,
          document.body,
        )}
    </span>
  );
}
