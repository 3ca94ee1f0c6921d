// The search fields' shared behaviour on the pages that list things (History, Dictionary).
import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { plainCtrl } from '../app/shortcuts';

/** Ctrl+F (no Alt, no Shift, no modal) focuses the field and selects its text. */
export function useFindShortcut(field: RefObject<HTMLInputElement>): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== 'f' || !plainCtrl(event) || !field.current) return;
      event.preventDefault();
      field.current.focus();
      field.current.select();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [field]);
}

/** The text trimmed, taken `ms` after its last change. */
export function useSettledQuery(text: string, ms: number): string {
  const [query, setQuery] = useState(text.trim());
  useEffect(() => {
    const timer = setTimeout(() => setQuery(text.trim()), ms);
    return () => clearTimeout(timer);
  }, [text, ms]);
  return query;
}
