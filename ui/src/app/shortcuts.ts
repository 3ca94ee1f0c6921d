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

const RELEASES = ['mouseup', 'auxclick', 'pointerup'] as const;
const PRESSES = ['mousedown', 'pointerdown'] as const;

/**
 * The back and forward buttons never move the page's history, so a dictation
 * binding on them stays harmless. Chromium reports them as buttons 3 and 4;
 * WebKitGTK as button 0 with no button held on the press and an auxclick
 * after the release, so there a press without a held button marks the
 * releases that follow as the extra button's.
 */
export function suppressHistoryButtons(target: Window): () => void {
  let extraPress = false;
  const stop = (event: Event) => {
    event.preventDefault();
    event.stopPropagation();
  };
  const onPress = (event: Event) => {
    const { button, buttons } = event as MouseEvent;
    extraPress = button === 0 && buttons === 0;
    if (extraPress || button === 3 || button === 4) stop(event);
  };
  const onRelease = (event: Event) => {
    const { button } = event as MouseEvent;
    const extraButtonAux = event.type === 'auxclick' && button === 0;
    if (button === 3 || button === 4 || extraPress || extraButtonAux) stop(event);
    if (event.type === 'auxclick' || (event.type === 'mouseup' && !extraPress)) extraPress = false;
  };
  for (const type of PRESSES) target.addEventListener(type, onPress, true);
  for (const type of RELEASES) target.addEventListener(type, onRelease, true);
  return () => {
    for (const type of PRESSES) target.removeEventListener(type, onPress, true);
    for (const type of RELEASES) target.removeEventListener(type, onRelease, true);
  };
}
