// The pages' components by route: the one table of the pages.
import type { PageTable } from './frame';
import { DictionaryPage } from '../pages/dictionary/dictionary_page';
import { HistoryPage } from '../pages/history/history_page';
import { HomePage } from '../pages/home/home_page';
import { SettingsPage } from '../pages/settings/settings_page';
import { ShortcutsPage } from '../pages/shortcuts/shortcuts_page';

export const PAGE_TABLE: PageTable = {
  home: HomePage,
  history: HistoryPage,
  dictionary: DictionaryPage,
  shortcuts: ShortcutsPage,
  settings: SettingsPage,
};
