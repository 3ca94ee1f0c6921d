// The pages' own components by route.
import type { PageTable } from './frame';
import { SettingsPage } from '../pages/settings/settings_page';
import { ShortcutsPage } from '../pages/shortcuts/shortcuts_page';

export const PAGE_TABLE: PageTable = {
  shortcuts: ShortcutsPage,
  settings: SettingsPage,
};
