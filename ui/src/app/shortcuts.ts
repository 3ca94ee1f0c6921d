// The window's keyboard shortcuts and the suppression of the back and forward mouse buttons.
import { modalOpen } from '../kit';
import { PAGES, routeHref } from './routes';

export type ShortcutAction = { kind: 'toggleSidebar' } | { kind: 'navigate'; href: string };

interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  defaultPrevented: boolean;
}

/** Ctrl alone (no Alt, Shift or Windows key), not consumed, no modal dialog open. */
export function plainCtrl(event: KeyLike, doc: Document = document): boolean {
  return event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey && !event.defaultPrevented && !modalOpen(doc);
}

export function shortcutFor(event: KeyLike, doc: Document = document): ShortcutAction | null {
  if (!plainCtrl(event, doc)) return null;
  const key = event.key.toLowerCase();
  if (key === 'b') return { kind: 'toggleSidebar' };
  if (key === ',') return { kind: 'navigate', href: routeHref('settings', 'general') };
  const index = '12345'.indexOf(key);
  if (key.length === 1 && index >= 0) return { kind: 'navigate', href: routeHref(PAGES[index]) };
  return null;
}

/** Installs the global shortcut listener; returns its removal. */
export function installShortcuts(target: Window, act: (action: ShortcutAction) => void): () => void {
  const onKey = (event: KeyboardEvent) => {
    const action = shortcutFor(event, target.document);
    if (!action) return;
    event.preventDefault();
    act(action);
  };
  target.addEventListener('keydown', onKey);
  return () => target.removeEventListener('keydown', onKey);
}

const SUPPRESSED = ['mouseup', 'auxclick', 'pointerup'] as const;

/**
 * The back and forward buttons (3 and 4) never move the page's history, so a
 * dictation binding on them stays harmless.
 */
export function suppressHistoryButtons(target: Window): () => void {
  const stop = (event: Event) => {
    const button = (event as MouseEvent).button;
    if (button === 3 || button === 4) {
      event.preventDefault();
      event.stopPropagation();
    }
  };
  for (const type of SUPPRESSED) target.addEventListener(type, stop, true);
  return () => {
    for (const type of SUPPRESSED) target.removeEventListener(type, stop, true);
  };
}
