// The sidebar's collapsed flag in local storage; storage failures read as expanded and are otherwise ignored.
export const SIDEBAR_KEY = 'ql.sidebarCollapsed';

export function readSidebarCollapsed(): boolean {
  try {
    return globalThis.localStorage?.getItem(SIDEBAR_KEY) === '1';
  } catch {
    return false;
  }
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  try {
    globalThis.localStorage?.setItem(SIDEBAR_KEY, collapsed ? '1' : '0');
  } catch {
    // A failing write only loses the flag for the next start.
  }
}
