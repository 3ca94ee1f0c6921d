// History: the takes on this computer, searchable, paged by "Load more", with deletion.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge/bridge';
import { useEvent } from '../../bridge/use_event';
import { PageHeader } from '../../app/frame';
import { useTexts } from '../../app/contexts';
import { Button, Dialog, EmptyState, SearchField, SkeletonRows } from '../../kit';
import { useToast } from '../../toasts/toast_area';
import { useFindShortcut, useSettledQuery } from '../search';
import { TakeRow, useTakeActions, type Take, type TakePage } from './take_row';

export const SEARCH_DELAY_MS = 250;
export const ANNOUNCE_DELAY_MS = 500;
export const PAGE_SIZE = 50;
/** The largest page `takes_list` accepts. */
export const MAX_PAGE = 100;

interface Shown extends TakePage {
  loadNo: number;
}

export function HistoryPage(): JSX.Element {
  const { t, tn } = useTexts();
  const toast = useToast();
  const [text, setText] = useState('');
  const query = useSettledQuery(text, SEARCH_DELAY_MS);
  const [data, setData] = useState<Shown | null>(null);
  const [loading, setLoading] = useState<'first' | 'refresh' | null>('first');
  const [failed, setFailed] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [announce, setAnnounce] = useState('');
  const [deleting, setDeleting] = useState<{ take: Take; running: boolean } | null>(null);
  const requests = useRef(0);
  const shownRows = useRef(0);
  const loaded = useRef(false);
  const running = useRef(false);
  const search = useRef<HTMLInputElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const focusSearch = useRef(false);
  const current = useRef({ query, data });
  current.current = { query, data };
  useFindShortcut(search);

  const actions = useTakeActions(data, () => requests.current);

  const load = async (kind: 'first' | 'refresh') => {
    const no = ++requests.current;
    const q = current.current.query;
    const limit = kind === 'first' ? PAGE_SIZE : Math.min(MAX_PAGE, Math.max(PAGE_SIZE, shownRows.current));
    running.current = true;
    if (kind === 'first') {
      setFailed(false);
      setLoading('first');
    } else setLoading(loaded.current ? 'refresh' : 'first');
    try {
      const page = await invoke<TakePage>('takes_list', q ? { query: q, limit } : { limit });
      if (no !== requests.current) return;
      loaded.current = true;
      shownRows.current = page.items.length;
      setData({ ...page, loadNo: no });
    } catch (failure) {
      if (no !== requests.current) return;
      console.warn('Loading takes failed', failure);
      if (kind === 'first' || !loaded.current) setFailed(true);
    } finally {
      if (no === requests.current) {
        running.current = false;
        setLoading(null);
      }
    }
  };

  const loadMore = async () => {
    const shown = current.current.data;
    if (!shown?.nextCursor || running.current || loadingMore) return;
    const no = requests.current;
    const q = current.current.query;
    setLoadingMore(true);
    try {
      const page = await invoke<TakePage>('takes_list', q ? { query: q, cursor: shown.nextCursor, limit: PAGE_SIZE } : { cursor: shown.nextCursor, limit: PAGE_SIZE });
      if (no !== requests.current) return;
      const before = current.current.data ?? shown;
      const listed = new Set(before.items.map((x) => x.id));
      const items = [...before.items, ...page.items.filter((x) => !listed.has(x.id))];
      shownRows.current = items.length;
      setData({ items, nextCursor: page.nextCursor, total: page.total, loadNo: before.loadNo });
    } catch (failure) {
      console.warn('Loading more takes failed', failure);
    } finally {
      setLoadingMore(false);
    }
  };

  useEffect(() => {
    void load('first');
  }, [query]);

  useEvent('takes-changed', () => void load('refresh'));

  // The result count is announced once a search's answer has settled.
  useEffect(() => {
    if (!query || loading === 'first' || !data) {
      setAnnounce('');
      return;
    }
    const timer = setTimeout(() => setAnnounce(tn('history.results', data.total)), ANNOUNCE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, loading, data]);

  // After the dialog has given the focus back, the search field takes it.
  useEffect(() => {
    if (deleting !== null || !focusSearch.current) return;
    focusSearch.current = false;
    search.current?.focus();
  }, [deleting]);

  const confirmDelete = async () => {
    if (!deleting || deleting.running) return;
    const take = deleting.take;
    setDeleting({ take, running: true });
    try {
      const answer = await invoke<{ deleted: number; skippedActive: number }>('takes_delete', { ids: [take.id] });
      if (answer.skippedActive > 0) toast({ tone: 'warning', title: t('history.deleteActive') });
      // Nothing deleted and nothing skipped: the take was gone or its audio could not be removed.
      else if (answer.deleted === 0) toast({ tone: 'danger', title: t('history.deleteFailed') });
      else toast({ tone: 'success', title: t('history.deleted') });
      focusSearch.current = true;
      setDeleting(null);
      void load('refresh');
    } catch (failure) {
      console.warn('Deleting a take failed', failure);
      toast({ tone: 'danger', title: t('history.deleteFailed') });
      setDeleting(null);
    }
  };

  // A first load hides the count and the empty states; the rows shown stay until its answer.
  const firstLoading = loading === 'first' && data === null;
  const settled = loading !== 'first';
  const items = actions.items ?? [];
  let body: JSX.Element;
  if (failed) {
    body = (
      <EmptyState
        variant="error"
        title={t('history.error.title')}
        text={t('history.error.body')}
        action={<Button onClick={() => void load('first')}>{t('common.retry')}</Button>}
      />
    );
  } else if (firstLoading) {
    body = <SkeletonRows count={6} height={72} />;
  } else if (settled && data && items.length === 0) {
    body = query ? (
      <EmptyState
        icon="search"
        title={t('history.noResults.title')}
        text={t('history.noResults.body', { query })}
        action={<Button onClick={() => setText('')}>{t('common.clearSearch')}</Button>}
      />
    ) : (
      <EmptyState title={t('history.empty.title')} text={t('history.empty.body')} />
    );
  } else {
    body = (
      <>
        <ul class="ql-take-list" aria-label={t('history.list')} aria-busy={loading !== null ? 'true' : undefined}>
          {items.map((take) => (
            <TakeRow key={take.id} take={take} actions={actions} onDelete={(x) => setDeleting({ take: x, running: false })} />
          ))}
        </ul>
        {data?.nextCursor && (
          <Button class="ql-load-more" loading={loadingMore} disabled={loading !== null} onClick={() => void loadMore()}>
            {t('history.loadMore')}
          </Button>
        )}
      </>
    );
  }

  return (
    <div class="ql-page">
      <PageHeader page="history" />
      <section class="ql-page-block">
        <div class="ql-toolbar">
          <SearchField ref={search} label={t('history.search')} clearLabel={t('common.clearSearch')} value={text} onValue={setText} />
          {settled && data && data.total > 0 && (
            <span class="ql-toolbar-count">{tn(query ? 'history.results' : 'history.total', data.total)}</span>
          )}
        </div>
        <div class="ql-visually-hidden" role="status">{announce}</div>
        {body}
      </section>
      <Dialog
        open={deleting !== null}
        alert
        onClose={() => setDeleting(null)}
        title={t('history.delete.title')}
        description={t('history.delete.body')}
        closeLabel={t('common.close')}
        initialFocus={cancel}
        footer={
          <>
            <Button ref={cancel} onClick={() => setDeleting(null)}>{t('common.cancel')}</Button>
            <Button variant="danger" loading={deleting?.running} onClick={() => void confirmDelete()}>{t('common.delete')}</Button>
          </>
        }
      />
    </div>
  );
}
