import type { ComponentChildren, JSX, RefObject } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button, type ButtonProps } from './button';
import { placeMenu } from './placement';

export interface MenuItem {
  key: string;
  content: ComponentChildren;
  onSelect: () => void;
  disabled?: boolean;
}

export interface MenuProps {
  open: boolean;
  /** `returnFocus` is true when the focus should go back to the button (Escape, a chosen item). */
  onClose: (returnFocus: boolean) => void;
  anchor: RefObject<HTMLElement>;
  label: string;
  items: MenuItem[];
  align?: 'start' | 'end';
  id?: string;
}

/**
 * A menu anchored under its button (above when the room below is too small
 * and there is more room above). The first item takes the focus; arrows move
 * with wrap-around, Home and End jump; Escape or Tab closes; a press or focus
 * outside closes.
 */
export function Menu(props: MenuProps): JSX.Element | null {
  if (!props.open) return null;
  return createPortal(<OpenMenu {...props} />, document.body);
}

function OpenMenu({ onClose, anchor, label, items, align = 'start', id }: MenuProps): JSX.Element {
  const list = useRef<HTMLDivElement>(null);
  const [style, setStyle] = useState<{ left: number; top: number; maxHeight: number } | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const enabledItems = () =>
    list.current ? [...list.current.querySelectorAll<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')] : [];

  useLayoutEffect(() => {
    const a = anchor.current?.getBoundingClientRect();
    const m = list.current;
    if (!a || !m) return;
    const place = placeMenu(
      { left: a.left, top: a.top, width: a.width, height: a.height },
      { width: m.offsetWidth, height: m.scrollHeight },
      { width: window.innerWidth, height: window.innerHeight },
      align,
    );
    setStyle(place);
  }, []);

  // The first item takes the focus once the menu is placed (a hidden element cannot take it).
  const placed = style !== null;
  useLayoutEffect(() => {
    if (placed) enabledItems()[0]?.focus();
  }, [placed]);

  useEffect(() => {
    const outside = (target: EventTarget | null) =>
      !(list.current?.contains(target as Node) || anchor.current?.contains(target as Node));
    const onPointer = (e: Event) => {
      if (outside(e.target)) onCloseRef.current(false);
    };
    const onFocus = (e: FocusEvent) => {
      if (outside(e.target)) onCloseRef.current(false);
    };
    const onResize = () => onCloseRef.current(false);
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('focusin', onFocus, true);
    window.addEventListener('resize', onResize);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('focusin', onFocus, true);
      window.removeEventListener('resize', onResize);
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    const entries = enabledItems();
    const index = entries.indexOf(document.activeElement as HTMLElement);
    const focusAt = (i: number) => entries[(i + entries.length) % entries.length]?.focus();
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        focusAt(index + 1);
        break;
      case 'ArrowUp':
        e.preventDefault();
        focusAt(index < 0 ? -1 : index - 1);
        break;
      case 'Home':
        e.preventDefault();
        focusAt(0);
        break;
      case 'End':
        e.preventDefault();
        focusAt(-1);
        break;
      case 'Escape':
        e.preventDefault();
        e.stopPropagation();
        onCloseRef.current(true);
        break;
      case 'Tab':
        onCloseRef.current(false);
        break;
    }
  };

  return (
    <div
      ref={list}
      id={id}
      role="menu"
      aria-label={label}
      class="ql-menu"
      tabIndex={-1}
      onKeyDown={onKeyDown}
      style={{
        left: `${style?.left ?? 0}px`,
        top: `${style?.top ?? 0}px`,
        maxHeight: style ? `${style.maxHeight}px` : undefined,
        visibility: style ? 'visible' : 'hidden',
      }}
    >
      {items.map((item) => (
        <div
          key={item.key}
          role="menuitem"
          tabIndex={-1}
          class="ql-menu-item"
          aria-disabled={item.disabled ? 'true' : undefined}
          onClick={() => {
            if (item.disabled) return;
            onCloseRef.current(true);
            item.onSelect();
          }}
          onKeyDown={(e) => {
            if ((e.key === 'Enter' || e.key === ' ') && !item.disabled) {
              e.preventDefault();
              onCloseRef.current(true);
              item.onSelect();
            }
          }}
        >
          {item.content}
        </div>
      ))}
    </div>
  );
}

/** A button that opens and closes a menu of its own. */
export function MenuButton({
  menuLabel,
  items,
  align = 'start',
  children,
  ...buttonProps
}: Omit<ButtonProps, 'onClick'> & { menuLabel: string; items: MenuItem[]; align?: 'start' | 'end' }): JSX.Element {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menuId = useId();
  return (
    <>
      <Button
        {...buttonProps}
        ref={button}
        aria-haspopup="menu"
        aria-expanded={open ? 'true' : 'false'}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen((v) => !v)}
      >
        {children}
      </Button>
      <Menu
        id={menuId}
        open={open}
        anchor={button}
        label={menuLabel}
        items={items}
        align={align}
        onClose={(returnFocus) => {
          setOpen(false);
          if (returnFocus) button.current?.focus();
        }}
      />
    </>
  );
}
