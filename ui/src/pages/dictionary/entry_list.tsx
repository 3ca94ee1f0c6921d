// One list tab of the Dictionary: toolbar, entries with their switches, bulk actions.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, isIpcError } from '../../bridge/bridge';
import { useTexts } from '../../app/contexts';
import { formatTakeTime } from '../../format/format';
import { Badge, Button, EmptyState, IconButton, InlineStatus, SearchField, Select, SkeletonRows, Switch } from '../../kit';
import type { TextKey } from '../../texts/texts';
import { useToast } from '../../toasts/toast_area';
import { useFindShortcut, useSettledQuery } from '../search';
import { AddDialog } from './add_dialog';
import { BulkBar } from './bulk_bar';
import { mergeTrash, QUERY_DELAY_MS, shownName, useNumbered, type BulkOp, type Entry, type Filter, type ListTab, type Sort } from './entries';

const SEARCH_LABEL: Record<ListTab, TextKey> = { words: 'dict.search.words', corrections: 'dict.search.corrections', deleted: 'dict.search.deleted' };
const LIST_LABEL: Record<ListTab, TextKey> = { words: 'dict.list.words', corrections: 'dict.list.corrections', deleted: 'dict.list.deleted' };

type ListState = { kind: 'loading' } | { kind: 'error' } | { kind: 'ready'; items: Entry[]; total: number };

export function EntryList({ tab, onChanged }: { tab: ListTab; onChanged: () => void }): JSX.Element {
  const tx = useTexts();
  const { t, tn } = tx;
  const toast = useToast();
  const trash = tab === 'deleted';
  const [text, setText] = useState('');
  const query = useSettledQuery(text, QUERY_DELAY_MS);
  const [filter, setFilter] = useState<Filter>('all');
  const [sort, setSort] = useState<Sort>('alpha');
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [saving, setSaving] = useState<Set<string>>(new Set());
  const [state, setState] = useState<ListState>({ kind: 'loading' });
  const [bulkRunning, setBulkRunning] = useState(false);
  const [adding, setAdding] = useState(false);
  const loads = useNumbered();
  const search = useRef<HTMLInputElement>(null);
  const selectAll = useRef<HTMLInputElement>(null);
  useFindShortcut(search);

  const load = async () => {
    const no = loads.next();
    setState({ kind: 'loading' });
    const base = { sort, ...(query ? { query } : {}) };
    try {
      let next: ListState;
      if (trash) {
        const [words, corrections] = await Promise.all([
          invoke<{ items: Entry[]; total: number }>('dictionary_list', { kind: 'word', state: 'deleted', ...base }),
          invoke<{ items: Entry[]; total: number }>('dictionary_list', { kind: 'correction', state: 'deleted', ...base }),
        ]);
        next = { kind: 'ready', items: mergeTrash(words.items, corrections.items, sort), total: words.total + corrections.total };
      } else {
        const answer = await invoke<{ items: Entry[]; total: number }>('dictionary_list', { kind: tab === 'words' ? 'word' : 'correction', state: filter, ...base });
        next = { kind: 'ready', items: answer.items, total: answer.total };
      }
      if (no === loads.current()) setState(next);
    } catch (failure) {
      if (no !== loads.current()) return;
      console.warn('Loading the dictionary failed', failure);
      setState({ kind: 'error' });
    }
  };

  useEffect(() => {
    setSelected(new Set());
    void load();
  }, [query, filter, sort]);

  const items = state.kind === 'ready' ? state.items : [];
  const shownSelected = items.filter((e) => selected.has(e.id));

  const toggleActive = async (entry: Entry, active: boolean) => {
    if (saving.has(entry.id)) return;
    setSaving((s) => new Set(s).add(entry.id));
    const swap = (next: Entry) => setState((s) => (s.kind === 'ready' ? { ...s, items: s.items.map((e) => (e.id === next.id ? next : e)) } : s));
    swap({ ...entry, active });
    try {
      swap(await invoke<Entry>('dictionary_update', { id: entry.id, patch: { active }, expectedRevision: entry.revision }));
    } catch (failure) {
      if (isIpcError(failure, 'conflict')) toast({ tone: 'warning', title: t('dict.updateConflict') });
      else {
        console.warn('Updating a dictionary entry failed', failure);
        toast({ tone: 'danger', title: t('dict.updateFailed') });
      }
      void load();
    } finally {
      setSaving((s) => {
        const next = new Set(s);
        next.delete(entry.id);
        return next;
      });
    }
  };

  const runBulk = async (op: BulkOp, ids: string[]) => {
    if (ids.length === 0) return;
    setBulkRunning(true);
    try {
      const answer = await invoke<{ affected: number; conflicts: string[] }>('dictionary_bulk', { ids, op });
      if (answer.conflicts.length > 0) toast({ tone: 'warning', title: t('dict.bulk.conflicts') });
      else toast({ tone: 'success', title: tn('dict.bulk.done', answer.affected) });
      setSelected((s) => {
        const next = new Set(s);
        for (const id of ids) next.delete(id);
        return next;
      });
    } catch (failure) {
      console.warn(`Dictionary bulk "${op}" failed`, failure);
      toast({ tone: 'danger', title: t('dict.updateFailed') });
    } finally {
      setBulkRunning(false);
      void load();
      onChanged();
      requestAnimationFrame(() => {
        const active = document.activeElement;
        if (active && active !== document.body && active.isConnected) return;
        (selectAll.current?.isConnected ? selectAll.current : search.current)?.focus();
      });
    }
  };

  const bulkIds = () => shownSelected.map((e) => e.id);

  const toolbar = (
    <div class="ql-toolbar">
      <SearchField ref={search} label={t(SEARCH_LABEL[tab])} clearLabel={t('common.clearSearch')} value={text} onValue={setText} />
      {!trash && (
        <Select<Filter>
          label={t('dict.filter.label')}
          value={filter}
          onChange={setFilter}
          options={[
            { value: 'all', label: t('dict.filter.all') },
            { value: 'active', label: t('dict.filter.active') },
            { value: 'inactive', label: t('dict.filter.inactive') },
          ]}
        />
      )}
      <Select<Sort>
        label={t('dict.sort.label')}
        value={sort}
        onChange={setSort}
        options={[
          { value: 'alpha', label: t('dict.sort.alpha') },
          { value: 'updated', label: t('dict.sort.updated') },
          { value: 'created', label: t('dict.sort.created') },
        ]}
      />
      {!trash && (
        <Button variant="primary" icon="plus" class="ql-toolbar-end" onClick={() => setAdding(true)}>
          {t(tab === 'words' ? 'dict.addWord' : 'dict.addCorrection')}
        </Button>
      )}
    </div>
  );

  const addButton = !trash && (
    <Button variant="primary" icon="plus" onClick={() => setAdding(true)}>
      {t(tab === 'words' ? 'dict.addWord' : 'dict.addCorrection')}
    </Button>
  );

  let body: JSX.Element;
  if (state.kind === 'loading') body = <SkeletonRows count={8} height={40} />;
  else if (state.kind === 'error') {
    body = <InlineStatus tone="danger" title={t('dict.error')} actions={<Button size="sm" onClick={() => void load()}>{t('common.retry')}</Button>} />;
  } else if (items.length === 0 && (query !== '' || (!trash && filter !== 'all'))) {
    body = (
      <EmptyState
        size="inline"
        icon="search"
        title={t('dict.filtered.empty')}
        action={
          <Button
            onClick={() => {
              setText('');
              setFilter('all');
            }}
          >
            {t('dict.clearFilters')}
          </Button>
        }
      />
    );
  } else if (items.length === 0) {
    body =
      tab === 'words' ? (
        <EmptyState size="inline" title={t('dict.words.empty.title')} text={t('dict.words.empty.body')} action={addButton} />
      ) : tab === 'corrections' ? (
        <EmptyState size="inline" title={t('dict.corrections.empty.title')} text={t('dict.corrections.empty.body')} action={addButton} />
      ) : (
        <EmptyState size="inline" icon="trash" title={t('dict.deleted.empty.title')} text={t('dict.deleted.empty.body')} />
      );
  } else {
    const all = shownSelected.length === items.length;
    const some = shownSelected.length > 0 && !all;
    body = (
      <>
        <label class="ql-dict-select-all">
          <input
            ref={selectAll}
            type="checkbox"
            checked={all}
            // Half-checked while some shown entries are selected.
            indeterminate={some}
            onChange={() => setSelected(all ? new Set() : new Set(items.map((e) => e.id)))}
          />
          {t('dict.selectPage')}
        </label>
        <ul class="ql-dict-list" aria-label={t(LIST_LABEL[tab])}>
          {items.map((entry) => {
            const name = shownName(entry);
            const inactive = !entry.active && !entry.deleted;
            const lang = entry.language === 'hu' || entry.language === 'en' ? entry.language : null;
            const forms = entry.kind === 'word' && entry.aliases.length > 0 ? entry.aliases.join(', ') : null;
            return (
              <li key={entry.id} class={`ql-dict-row${inactive ? ' ql-dict-inactive' : ''}`} data-entry-id={entry.id}>
                <input
                  type="checkbox"
                  aria-label={t('dict.selectEntry', { term: name })}
                  checked={selected.has(entry.id)}
                  onChange={(e) => {
                    const on = (e.currentTarget as HTMLInputElement).checked;
                    setSelected((s) => {
                      const next = new Set(s);
                      if (on) next.add(entry.id);
                      else next.delete(entry.id);
                      return next;
                    });
                  }}
                />
                <div class="ql-dict-text">
                  <div class="ql-dict-title" lang={lang ?? undefined}>{name}</div>
                  {entry.deleted ? (
                    <div class="ql-dict-meta">{t('dict.deletedAt', { time: formatTakeTime(entry.updatedAt, tx) })}</div>
                  ) : (
                    forms && <div class="ql-dict-meta">{forms}</div>
                  )}
                </div>
                <div class="ql-dict-trailing">
                  {entry.category && <Badge>{entry.category}</Badge>}
                  {lang && <Badge>{t(lang === 'hu' ? 'dict.lang.hu' : 'dict.lang.en')}</Badge>}
                  {entry.deleted ? (
                    <IconButton
                      icon="restore"
                      label={`${t('dict.bulk.restore')}: ${name}`}
                      disabled={bulkRunning}
                      onClick={() => void runBulk('restore', [entry.id])}
                    />
                  ) : (
                    <>
                      <span class="ql-dict-state">{t(entry.active ? 'dict.active' : 'dict.inactive')}</span>
                      <Switch checked={entry.active} label={t('dict.activeToggle', { term: name })} disabled={saving.has(entry.id)} onChange={(on) => void toggleActive(entry, on)} />
                    </>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      </>
    );
  }

  return (
    <div class="ql-page-block">
      {toolbar}
      {shownSelected.length > 0 && (
        <BulkBar trash={trash} count={shownSelected.length} running={bulkRunning} onRun={(op) => void runBulk(op, bulkIds())} onClear={() => setSelected(new Set())} />
      )}
      {body}
      {adding && !trash && (
        <AddDialog
          kind={tab === 'words' ? 'word' : 'correction'}
          onClose={() => setAdding(false)}
          onAdded={() => {
            setAdding(false);
            void load();
            onChanged();
          }}
        />
      )}
    </div>
  );
}
