// The pages' own components by route.
import type { PageTable } from './frame';
import { ShortcutsPage } from '../pages/shortcuts/shortcuts_page';

export const PAGE_TABLE: PageTable = {
  shortcuts: ShortcutsPage,
};
