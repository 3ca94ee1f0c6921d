// Dictionary: words, corrections and the trash, with bulk actions, the add dialog and the test box.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge/bridge';
import { PageHeader } from '../../app/frame';
import { useTexts } from '../../app/contexts';
import { Badge, EmptyState, Tabs } from '../../kit';
import { EntryList } from './entry_list';
import { useNumbered, type Counts, type Tab } from './entries';
import { TestBox } from './test_box';
import './dictionary.css';

export function DictionaryPage(): JSX.Element {
  const { t, num } = useTexts();
  const [tab, setTab] = useState<Tab>('words');
  const [counts, setCounts] = useState<Counts>({ words: 0, corrections: 0, review: 0, deleted: 0 });
  const loads = useNumbered();

  const loadCounts = async () => {
    const no = loads.next();
    try {
      const answer = await invoke<Counts>('dictionary_counts');
      if (no === loads.current()) setCounts(answer);
    } catch (failure) {
      console.warn('Loading dictionary counts failed', failure);
    }
  };
  useEffect(() => void loadCounts(), []);

  return (
    <div class="ql-page">
      <PageHeader page="dictionary" />
      <Tabs
        label={t('dict.tabs')}
        selected={tab}
        onSelect={setTab}
        formatCount={num}
        tabs={[
          { value: 'words', label: t('dict.tab.words'), count: counts.words },
          { value: 'corrections', label: t('dict.tab.corrections'), count: counts.corrections },
          { value: 'review', label: t('dict.tab.review'), count: counts.review },
          { value: 'deleted', label: t('dict.tab.deleted'), count: counts.deleted },
        ]}
      >
        {tab === 'review' ? (
          <EmptyState
            size="inline"
            icon="sparkles"
            title={<>{t('dict.review.empty.title')} <Badge variant="soon">{t('common.soon')}</Badge></>}
            text={t('dict.review.empty.body')}
          />
        ) : (
          <EntryList key={tab} tab={tab} onChanged={() => void loadCounts()} />
        )}
      </Tabs>
      <TestBox />
    </div>
  );
}
