// Dictionary: words, corrections and the trash, with bulk actions, the add dialog and the test box.
import type { JSX } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { invoke, isIpcError } from '../../bridge/bridge';
import { PageHeader } from '../../app/frame';
import { useTexts } from '../../app/contexts';
import { formatTakeTime } from '../../format/format';
import { Badge, Button, Dialog, EmptyState, Icon, IconButton, InlineStatus, SearchField, Select, SkeletonRows, Switch, Tabs, TextArea, TextField } from '../../kit';
import type { TextKey } from '../../texts/texts';
import { useToast } from '../../toasts/toast_area';
import { useFindShortcut, useSettledQuery } from '../search';
import './dictionary.css';

export const QUERY_DELAY_MS = 200;

export interface Entry {
  id: string;
  kind: 'word' | 'correction';
  preferred: string;
  aliases: string[];
  heard: string | null;
  category: string | null;
  language: 'any' | 'hu' | 'en';
  active: boolean;
  deleted: boolean;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

export interface Counts {
  words: number;
  corrections: number;
  review: number;
  deleted: number;
}

export interface Match {
  start: number;
  end: number;
  entryId: string;
  kind: string;
}

type Tab = 'words' | 'corrections' | 'review' | 'deleted';
type ListTab = Exclude<Tab, 'review'>;
type Filter = 'all' | 'active' | 'inactive';
type Sort = 'alpha' | 'updated' | 'created';
type BulkOp = 'activate' | 'deactivate' | 'delete' | 'restore' | 'purge';

export function shownName(entry: Pick<Entry, 'kind' | 'heard' | 'preferred'>): string {
  return entry.kind === 'correction' && entry.heard ? `${entry.heard} → ${entry.preferred}` : entry.preferred;
}

const collator = new Intl.Collator('hu');

/** The trash of both kinds as one list: Hungarian collation, or newest change or addition first. */
export function mergeTrash(words: Entry[], corrections: Entry[], sort: Sort): Entry[] {
  const all = [...words, ...corrections];
  if (sort === 'alpha') return all.sort((a, b) => collator.compare(a.preferred, b.preferred));
  const key = sort === 'created' ? 'createdAt' : 'updatedAt';
  return all.sort((a, b) => (a[key] < b[key] ? 1 : a[key] > b[key] ? -1 : 0));
}

/** Spoken forms: split at commas, trimmed, blanks and repeats dropped, first typed order kept. */
export function spokenForms(text: string): string[] {
  const seen = new Set<string>();
  for (const part of text.split(',')) {
    const form = part.trim();
    if (form !== '') seen.add(form);
  }
  return [...seen];
}

export type Segment = { text: string; match?: Match };

/**
 * The output cut into plain and highlighted parts. Offsets count UTF-16 code
 * units, as JavaScript strings do; a match that overlaps the one before, ends
 * beyond the text or is empty is skipped.
 */
export function highlightSegments(output: string, matches: Match[]): Segment[] {
  const parts: Segment[] = [];
  let at = 0;
  for (const m of [...matches].sort((a, b) => a.start - b.start)) {
    if (m.start < at || m.end > output.length || m.end <= m.start || m.start < 0) continue;
    if (m.start > at) parts.push({ text: output.slice(at, m.start) });
    parts.push({ text: output.slice(m.start, m.end), match: m });
    at = m.end;
  }
  if (at < output.length) parts.push({ text: output.slice(at) });
  return parts;
}

/** A random UUID version 4; pages served outside a secure context lack `randomUUID`. */
export function newEntryId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function useNumbered() {
  const no = useRef(0);
  return { next: () => ++no.current, current: () => no.current };
}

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

const SEARCH_LABEL: Record<ListTab, TextKey> = { words: 'dict.search.words', corrections: 'dict.search.corrections', deleted: 'dict.search.deleted' };
const LIST_LABEL: Record<ListTab, TextKey> = { words: 'dict.list.words', corrections: 'dict.list.corrections', deleted: 'dict.list.deleted' };

type ListState = { kind: 'loading' } | { kind: 'error' } | { kind: 'ready'; items: Entry[]; total: number };

function EntryList({ tab, onChanged }: { tab: ListTab; onChanged: () => void }): JSX.Element {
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
  const [purgeAsked, setPurgeAsked] = useState(false);
  const [adding, setAdding] = useState(false);
  const loads = useNumbered();
  const search = useRef<HTMLInputElement>(null);
  const selectAll = useRef<HTMLInputElement>(null);
  const purgeCancel = useRef<HTMLButtonElement>(null);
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
        <div role="toolbar" aria-label={t('dict.bulk.label')} class="ql-dict-bulk">
          <span aria-live="polite">{tn('dict.selected', shownSelected.length)}</span>
          {trash ? (
            <>
              <Button size="sm" disabled={bulkRunning} onClick={() => void runBulk('restore', bulkIds())}>{t('dict.bulk.restore')}</Button>
              <Button size="sm" variant="danger" disabled={bulkRunning} onClick={() => setPurgeAsked(true)}>{t('dict.bulk.purge')}</Button>
            </>
          ) : (
            <>
              <Button size="sm" disabled={bulkRunning} onClick={() => void runBulk('activate', bulkIds())}>{t('dict.bulk.activate')}</Button>
              <Button size="sm" disabled={bulkRunning} onClick={() => void runBulk('deactivate', bulkIds())}>{t('dict.bulk.deactivate')}</Button>
              <Button size="sm" variant="danger" disabled={bulkRunning} onClick={() => void runBulk('delete', bulkIds())}>{t('dict.bulk.delete')}</Button>
            </>
          )}
          <Button size="sm" variant="ghost" onClick={() => setSelected(new Set())}>{t('dict.bulk.clear')}</Button>
        </div>
      )}
      {body}
      <Dialog
        open={purgeAsked}
        alert
        onClose={() => setPurgeAsked(false)}
        title={t('dict.purge.title')}
        description={t('dict.purge.body', { n: tx.num(shownSelected.length) })}
        closeLabel={t('common.close')}
        initialFocus={purgeCancel}
        footer={
          <>
            <Button ref={purgeCancel} onClick={() => setPurgeAsked(false)}>{t('common.cancel')}</Button>
            <Button
              variant="danger"
              onClick={() => {
                setPurgeAsked(false);
                void runBulk('purge', bulkIds());
              }}
            >
              {t('dict.bulk.purge')}
            </Button>
          </>
        }
      />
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

function AddDialog({ kind, onClose, onAdded }: { kind: 'word' | 'correction'; onClose: () => void; onAdded: () => void }): JSX.Element {
  const { t } = useTexts();
  const toast = useToast();
  // One identifier for the dialog's whole life: a retried submit never makes a second entry.
  const [id] = useState(newEntryId);
  const formId = useId();
  const [heard, setHeard] = useState('');
  const [preferred, setPreferred] = useState('');
  const [aliases, setAliases] = useState('');
  const [category, setCategory] = useState('');
  const [language, setLanguage] = useState<Entry['language']>('any');
  const [errors, setErrors] = useState<{ heard?: string; preferred?: string }>({});
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  const word = kind === 'word';

  const submit = async (event?: Event) => {
    event?.preventDefault();
    if (busy) return;
    const found: { heard?: string; preferred?: string } = {};
    if (!word && heard.trim() === '') found.heard = t('dict.correction.requiredHeard');
    if (preferred.trim() === '') found.preferred = t(word ? 'dict.word.required' : 'dict.correction.requiredReplacement');
    setErrors(found);
    if (found.heard || found.preferred) return;
    setBusy(true);
    try {
      const stored = await invoke<Entry>('dictionary_create', {
        entry: {
          id,
          kind,
          preferred: preferred.trim(),
          aliases: word ? spokenForms(aliases) : [],
          heard: word ? null : heard.trim(),
          category: category.trim() === '' ? null : category.trim(),
          language,
        },
      });
      toast({ tone: 'success', title: t('dict.added', { term: stored.preferred }) });
      onAdded();
    } catch (failure) {
      if (isIpcError(failure, 'conflict')) setErrors(word ? { preferred: t('dict.word.duplicate') } : { heard: t('dict.correction.duplicate') });
      else {
        console.warn('Creating a dictionary entry failed', failure);
        toast({ tone: 'danger', title: t('dict.saveFailed') });
      }
    } finally {
      setBusy(false);
    }
  };

  const label = t(word ? 'dict.addWord' : 'dict.addCorrection');
  return (
    <Dialog
      open
      onClose={onClose}
      closeOnBackdrop={false}
      title={t(word ? 'dict.word.title' : 'dict.correction.title')}
      description={t(word ? 'dict.word.description' : 'dict.correction.description')}
      closeLabel={t('common.close')}
      initialFocus={first}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" type="submit" form={formId} loading={busy}>{label}</Button>
        </>
      }
    >
      <form id={formId} class="ql-dict-form" onSubmit={(e) => void submit(e)} autocomplete="off">
        {!word && (
          <TextField ref={first} label={t('dict.correction.heard')} maxLength={200} autocomplete="off" value={heard} error={errors.heard} onInput={(e) => setHeard((e.currentTarget as HTMLInputElement).value)} />
        )}
        <TextField
          ref={word ? first : undefined}
          label={t(word ? 'dict.word.preferred' : 'dict.correction.replacement')}
          hint={word ? t('dict.word.preferredHint') : undefined}
          maxLength={200}
          autocomplete="off"
          value={preferred}
          error={errors.preferred}
          onInput={(e) => setPreferred((e.currentTarget as HTMLInputElement).value)}
        />
        {word && (
          <TextField label={t('dict.word.aliases')} hint={t('dict.word.aliasesHint')} autocomplete="off" value={aliases} onInput={(e) => setAliases((e.currentTarget as HTMLInputElement).value)} />
        )}
        <div class="ql-dict-form-pair">
          <TextField label={t('dict.word.category')} maxLength={60} autocomplete="off" value={category} onInput={(e) => setCategory((e.currentTarget as HTMLInputElement).value)} />
          <div class="ql-field">
            <label class="ql-field-label" for={`${formId}-language`}>{t('dict.word.language')}</label>
            <Select<Entry['language']>
              id={`${formId}-language`}
              label={t('dict.word.language')}
              value={language}
              onChange={setLanguage}
              options={[
                { value: 'any', label: t('dict.lang.any') },
                { value: 'hu', label: t('voice.language.hu') },
                { value: 'en', label: t('voice.language.en') },
              ]}
            />
          </div>
        </div>
        {/* Enter in a field submits. */}
        <button type="submit" hidden tabIndex={-1} />
      </form>
    </Dialog>
  );
}

type TestState = { kind: 'idle' } | { kind: 'running' } | { kind: 'done'; output: string; matches: Match[] } | { kind: 'error' };

function TestBox(): JSX.Element {
  const { t, tn } = useTexts();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [state, setState] = useState<TestState>({ kind: 'idle' });
  const panel = useId();
  const blankText = text.trim() === '';

  const run = async () => {
    if (blankText || state.kind === 'running') return;
    setState({ kind: 'running' });
    try {
      // Sent as typed: the offsets of the answer refer to this text's output.
      const answer = await invoke<{ output: string; matches: Match[] }>('dictionary_test', { text });
      setState({ kind: 'done', output: answer.output, matches: answer.matches });
    } catch (failure) {
      console.warn('Dictionary test failed', failure);
      setState({ kind: 'error' });
    }
  };

  return (
    <section class="ql-dict-test">
      <button type="button" class="ql-dict-test-toggle" aria-expanded={open} aria-controls={panel} onClick={() => setOpen((o) => !o)}>
        <Icon name="chevronDown" class={open ? 'ql-dict-test-open' : undefined} /> {t('dict.test.title')}
      </button>
      <div id={panel} hidden={!open} class="ql-dict-test-panel">
        <p>{t('dict.test.description')}</p>
        <TextArea
          label={t('dict.test.input')}
          labelHidden
          rows={2}
          placeholder={t('dict.test.placeholder')}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || (e.shiftKey && !e.ctrlKey)) return;
            e.preventDefault();
            void run();
          }}
        />
        <Button icon="play" disabled={blankText} loading={state.kind === 'running'} onClick={() => void run()}>
          {t('dict.test.run')}
        </Button>
        {state.kind === 'error' && <InlineStatus tone="danger" title={t('dict.test.error')} />}
        {state.kind === 'done' && (
          <div class="ql-dict-test-result">
            <h3>{t('dict.test.output')}</h3>
            <p class="ql-dict-test-count">{state.matches.length > 0 ? tn('dict.test.matches', state.matches.length) : t('dict.test.noMatches')}</p>
            <p class="ql-dict-test-output" data-testid="dict-test-output">
              {highlightSegments(state.output, state.matches).map((part, i) =>
                part.match ? (
                  <mark key={i} class={`ql-dict-mark ql-dict-mark-${part.match.kind}`} data-kind={part.match.kind}>
                    {part.text}
                  </mark>
                ) : (
                  <span key={i}>{part.text}</span>
                ),
              )}
            </p>
          </div>
        )}
      </div>
    </section>
  );
}
