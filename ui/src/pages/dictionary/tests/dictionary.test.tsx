import { fireEvent, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { usePageTests, openPage, settle, type Opened } from '../../history/tests/page_fixture';
import { highlightSegments, mergeTrash, newEntryId, spokenForms, type Entry } from '../entries';

usePageTests();

const calls = (o: Opened, cmd: string) => o.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const entryRows = () => [...document.querySelectorAll<HTMLElement>('li.ql-dict-row')];
const names = () => entryRows().map((r) => r.querySelector('.ql-dict-title')!.textContent);

async function click(el: Element) {
  fireEvent.click(el);
  await settle();
  await settle();
}

function entry(n: number, rest: Partial<Entry>): Entry {
  return {
    id: `20000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
    kind: 'word',
    preferred: `Word ${n}`,
    aliases: [],
    heard: null,
    category: null,
    language: 'any',
    active: true,
    deleted: false,
    revision: 1,
    createdAt: '2026-12-01T10:00:00.000Z',
    updatedAt: '2026-12-01T10:00:00.000Z',
    ...rest,
  };
}

describe('pure parts', () => {
  it('highlights count UTF-16 units: accented letters and an emoji before the match', () => {
    const output = 'Ő 😀 szerint Ágnes írt e-mailt';
    const start = output.indexOf('Ágnes');
    expect(start).toBe(13); // the emoji is two code units
    const segments = highlightSegments(output, [
      { start: output.indexOf('e-mail'), end: output.indexOf('e-mail') + 6, entryId: 'b', kind: 'correction' },
      { start, end: start + 5, entryId: 'a', kind: 'word' },
      { start: start + 2, end: start + 4, entryId: 'c', kind: 'word' }, // overlaps the one before
      { start: 3, end: 3, entryId: 'd', kind: 'word' }, // empty
      { start: 25, end: 99, entryId: 'e', kind: 'word' }, // beyond the output
    ]);
    expect(segments.filter((s) => s.match).map((s) => [s.text, s.match!.entryId])).toEqual([['Ágnes', 'a'], ['e-mail', 'b']]);
    expect(segments.map((s) => s.text).join('')).toBe(output);
  });

  it('entry ids are UUID v4, also where randomUUID is missing', () => {
    const v4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newEntryId()).toMatch(v4);
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      const ids = new Set(Array.from({ length: 50 }, newEntryId));
      expect(ids.size).toBe(50);
      for (const id of ids) expect(id).toMatch(v4);
    } finally {
      delete (crypto as { randomUUID?: unknown }).randomUUID;
    }
    expect(newEntryId()).toMatch(v4);
  });

  it('spoken forms are split, trimmed and deduplicated in typed order', () => {
    expect(spokenForms(' quill ora ,, kvillóra , quill ora,Q ,')).toEqual(['quill ora', 'kvillóra', 'Q']);
  });

  it('the trash merges both kinds: newest change first, or Hungarian order', () => {
    const word = entry(1, { preferred: 'cukor', updatedAt: '2026-12-02T10:00:00.000Z', deleted: true });
    const correction = entry(2, { kind: 'correction', preferred: 'csiga', heard: 'chiga', updatedAt: '2026-12-03T10:00:00.000Z', deleted: true });
    const third = entry(3, { preferred: 'dió', updatedAt: '2026-12-01T10:00:00.000Z', deleted: true });
    expect(mergeTrash([word, third], [correction], 'updated').map((e) => e.preferred)).toEqual(['csiga', 'cukor', 'dió']);
    // Hungarian: "cs" is a letter of its own after "c".
    expect(mergeTrash([word, third], [correction], 'alpha').map((e) => e.preferred)).toEqual(['cukor', 'csiga', 'dió']);
  });
});

describe('Dictionary page', () => {
  it('a sort change clears the selection of five entries', async () => {
    const o = await openPage('#/dictionary');
    o.preview.entries = [1, 2, 3, 4, 5, 6].map((n) => entry(n, {}));
    fireEvent.change(screen.getByRole('combobox', { name: 'Sort' }), { target: { value: 'updated' } });
    await settle(200);
    await settle();
    for (const row of entryRows().slice(0, 5)) fireEvent.click(within(row).getByRole('checkbox'));
    await settle();
    screen.getByText('5 selected');
    expect((screen.getByRole('checkbox', { name: 'Select this page' }) as HTMLInputElement).indeterminate).toBe(true);
    fireEvent.change(screen.getByRole('combobox', { name: 'Sort' }), { target: { value: 'alpha' } });
    await settle();
    await settle();
    expect(screen.queryByRole('toolbar', { name: 'Bulk actions' })).toBeNull();
    expect(entryRows().every((r) => !(within(r).getByRole('checkbox') as HTMLInputElement).checked)).toBe(true);
  });

  it('the trash asks for both kinds and merges them, newest change first', async () => {
    const o = await openPage('#/dictionary');
    o.preview.entries = [
      entry(1, { preferred: 'Régi szó', deleted: true, updatedAt: '2026-12-02T10:00:00.000Z' }),
      entry(2, { kind: 'correction', preferred: 'e-mail', heard: 'ímél', deleted: true, updatedAt: '2026-12-05T10:00:00.000Z' }),
      entry(3, { preferred: 'Élő', updatedAt: '2026-12-09T10:00:00.000Z' }),
    ];
    await click(screen.getByRole('tab', { name: /Deleted/ }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Sort' }), { target: { value: 'updated' } });
    await settle();
    await settle();
    expect(calls(o, 'dictionary_list').slice(-2)).toEqual([
      { kind: 'word', state: 'deleted', sort: 'updated' },
      { kind: 'correction', state: 'deleted', sort: 'updated' },
    ]);
    expect(names()).toEqual(['ímél → e-mail', 'Régi szó']);
    expect(screen.queryByRole('combobox', { name: 'Filter by status' })).toBeNull();
  });

  it('a bulk action with conflicts warns and reloads the list and the counts', async () => {
    const o = await openPage('#/dictionary');
    o.override.set('dictionary_bulk', (args) => ({ affected: 1, conflicts: [(args.ids as string[])[0]] }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Select this page' }));
    await settle();
    const lists = calls(o, 'dictionary_list').length;
    const counts = calls(o, 'dictionary_counts').length;
    await click(within(screen.getByRole('toolbar', { name: 'Bulk actions' })).getByRole('button', { name: 'Delete' }));
    expect(calls(o, 'dictionary_bulk')[0].op).toBe('delete');
    screen.getByText('Some entries changed meanwhile; the list was refreshed.');
    expect(calls(o, 'dictionary_list').length).toBe(lists + 1);
    expect(calls(o, 'dictionary_counts').length).toBe(counts + 1);
    expect(screen.queryByRole('toolbar', { name: 'Bulk actions' })).toBeNull();
  });

  it('a duplicate keeps the dialog open, and the retry uses the same id', async () => {
    const o = await openPage('#/dictionary');
    await click(screen.getByRole('button', { name: 'Add word' }));
    const dialog = screen.getByRole('dialog');
    const word = within(dialog).getByLabelText('Word or phrase');
    expect(document.activeElement).toBe(word);
    fireEvent.input(word, { target: { value: '  Kubernetes ' } });
    fireEvent.input(within(dialog).getByLabelText('Spoken forms'), { target: { value: ' cube earnest ,, kuber netes, cube earnest' } });
    fireEvent.submit(word.closest('form')!);
    await settle();
    await settle();
    within(dialog).getByText('This word is already in your dictionary.');
    expect(screen.getByRole('dialog')).toBe(dialog);
    fireEvent.input(word, { target: { value: 'Kubernetes Engine' } });
    fireEvent.submit(word.closest('form')!);
    await settle();
    await settle();
    const creates = calls(o, 'dictionary_create').map((a) => a.entry as Record<string, unknown>);
    expect(creates).toHaveLength(2);
    expect(creates[0].id).toBe(creates[1].id);
    expect(creates[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(creates[0]).toMatchObject({ kind: 'word', preferred: 'Kubernetes', aliases: ['cube earnest', 'kuber netes'], heard: null, category: null, language: 'any' });
    screen.getByText('Added: Kubernetes Engine');
    expect(screen.queryByRole('dialog')).toBeNull();
    // A new opening has a new identifier.
    await click(screen.getByRole('button', { name: 'Add word' }));
    fireEvent.input(screen.getByLabelText('Word or phrase'), { target: { value: 'Harmadik' } });
    fireEvent.submit(screen.getByLabelText('Word or phrase').closest('form')!);
    await settle();
    await settle();
    expect((calls(o, 'dictionary_create')[2].entry as { id: string }).id).not.toBe(creates[0].id);
  });

  it('a blank correction form sends nothing', async () => {
    const o = await openPage('#/dictionary');
    await click(screen.getByRole('tab', { name: /Corrections/ }));
    await click(screen.getByRole('button', { name: 'Add correction' }));
    const heard = screen.getByLabelText('When you hear');
    expect(document.activeElement).toBe(heard);
    fireEvent.input(heard, { target: { value: '   ' } });
    fireEvent.submit(heard.closest('form')!);
    await settle();
    screen.getByText('Enter what the engine hears.');
    screen.getByText('Enter the correct form.');
    expect(calls(o, 'dictionary_create')).toHaveLength(0);
  });

  it('a switch conflict warns and reloads', async () => {
    const o = await openPage('#/dictionary');
    o.override.set('dictionary_update', () => Promise.reject({ code: 'conflict', message: 'entry revision mismatch' }));
    const lists = calls(o, 'dictionary_list').length;
    await click(screen.getByRole('switch', { name: 'Quillora active' }));
    expect(calls(o, 'dictionary_update')[0]).toEqual({ id: '10000000-0000-4000-8000-000000000001', patch: { active: false }, expectedRevision: 1 });
    screen.getByText('This entry changed meanwhile and was refreshed; try again.');
    expect(calls(o, 'dictionary_list').length).toBe(lists + 1);
  });

  it('the test box: blank cannot run, Shift+Enter adds a line, Enter runs and highlights', async () => {
    const o = await openPage('#/dictionary');
    await click(screen.getByRole('button', { name: 'Test dictionary' }));
    const area = screen.getByPlaceholderText('Type a sentence…');
    const run = screen.getByRole('button', { name: 'Test' });
    fireEvent.input(area, { target: { value: '   ' } });
    await settle();
    expect((run as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(area, { key: 'Enter' });
    await settle();
    expect(calls(o, 'dictionary_test')).toHaveLength(0);

    fireEvent.input(area, { target: { value: '😀 Szia agnes' } });
    await settle();
    const shiftEnter = fireEvent.keyDown(area, { key: 'Enter', shiftKey: true });
    expect(shiftEnter).toBe(true); // not prevented: the text area adds the line
    await settle();
    expect(calls(o, 'dictionary_test')).toHaveLength(0);
    fireEvent.keyDown(area, { key: 'Enter' });
    await settle();
    await settle();
    expect(calls(o, 'dictionary_test')).toEqual([{ text: '😀 Szia agnes' }]);
    screen.getByText('1 match');
    const marks = [...document.querySelectorAll('mark')].map((m) => [m.textContent, m.getAttribute('data-kind')]);
    expect(marks).toEqual([['Ágnes', 'correction']]);
    expect(screen.getByTestId('dict-test-output').textContent).toBe('😀 Szia Ágnes');
  });
});
