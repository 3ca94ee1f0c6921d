// Keeps the focus in a region whose content is replaced.
import { useEffect, useRef } from 'preact/hooks';

/** When the content switches while the focus inside was lost, it goes to the first control. */
export function useFocusKeeper(switchKey: string) {
  const box = useRef<HTMLDivElement>(null);
  const inside = useRef(false);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onIn = () => (inside.current = true);
    const onOut = (e: FocusEvent) => (inside.current = el.contains(e.relatedTarget as Node | null) || e.relatedTarget === null);
    el.addEventListener('focusin', onIn);
    el.addEventListener('focusout', onOut);
    return () => {
      el.removeEventListener('focusin', onIn);
      el.removeEventListener('focusout', onOut);
    };
  }, []);
  useEffect(() => {
    const el = box.current;
    const active = document.activeElement;
    if (!el || !inside.current || (active && active !== document.body && el.contains(active))) return;
    el.querySelector<HTMLElement>('button:not([disabled]), a[href], input:not([disabled]), select, textarea')?.focus();
  }, [switchKey]);
  return box;
}
