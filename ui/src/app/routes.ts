// Routes in the location hash: "#/history", "#/settings/voice".
export const PAGES = ['home', 'history', 'dictionary', 'shortcuts', 'settings'] as const;
export const SECTIONS = ['general', 'voice', 'widget', 'account', 'about'] as const;
export type Page = (typeof PAGES)[number];
export type Section = (typeof SECTIONS)[number];

export interface Route {
  page: Page;
  section: Section;
}

export function routeHref(page: Page, section: Section = 'general'): string {
  return page === 'settings' ? `#/settings/${section}` : `#/${page}`;
}

export function hrefOf(route: Route): string {
  return routeHref(route.page, route.section);
}

/** Unknown pages read as home, unknown sections as general; the slash after "#" is optional. */
export function parseHash(hash: string): Route {
  let rest = hash.startsWith('#') ? hash.slice(1) : hash;
  if (rest.startsWith('/')) rest = rest.slice(1);
  const [first, second] = rest.split('/');
  const page = (PAGES as readonly string[]).includes(first) ? (first as Page) : 'home';
  const section = (SECTIONS as readonly string[]).includes(second) ? (second as Section) : 'general';
  return { page, section };
}

export function sameRoute(a: Route, b: Route): boolean {
  return a.page === b.page && a.section === b.section;
}

export interface NavItem {
  id: Page;
  label: 'nav.home' | 'nav.history' | 'nav.dictionary' | 'nav.shortcuts' | 'nav.settings';
  shortcut: string;
}
