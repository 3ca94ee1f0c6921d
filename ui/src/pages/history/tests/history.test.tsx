import { fireEvent, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { usePageTests, manyTakes, openPage, settle, type Opened } from './page_fixture';

usePageTests();

const rows = () => screen.queryByRole('list', { name: 'Recordings' })?.querySelectorAll('li.ql-take') ?? [];
const listCalls = (o: Opened) => o.calls.filter((c) => c.cmd === 'takes_list').map((c) => c.args);
const loadMore = () => screen.queryByRole('button', { name: 'Load more' });

async function click(el: Element) {
  fireEvent.click(el);
  await settle();
  await settle();
}

describe('History loading', () => {
  it('pages 120 takes by Load more, then refreshes the shown count clamped to 50..100', async () => {
    const o = await openPage('#/history', {}, { data: 'empty' });
    o.preview.takes = manyTakes(120);
    o.preview.emit('takes-changed', { reason: 'created' });
    await settle();
    await settle();
    expect(rows()).toHaveLength(50);
    screen.getByText('120 recordings');
    await click(loadMore()!);
    expect(rows()).toHaveLength(100);
    await click(loadMore()!);
    expect(rows()).toHaveLength(120);
    expect(loadMore()).toBeNull();

    const before = listCalls(o).length;
    o.preview.emit('takes-changed', { reason: 'updated' });
    await settle();
    await settle();
    expect(listCalls(o).slice(before)).toEqual([{ limit: 100 }]);
    expect(rows()).toHaveLength(100);
    await click(loadMore()!);
    expect(rows()).toHaveLength(120);

    // 80 shown: a refresh asks for 80.
    o.preview.takes = manyTakes(80);
    o.preview.emit('takes-changed', { reason: 'deleted' });
    await settle();
    await settle();
    o.preview.emit('takes-changed', { reason: 'updated' });
    await settle();
    await settle();
    expect(listCalls(o).at(-1)).toEqual({ limit: 80 });
    expect(rows()).toHaveLength(80);
  }, 60_000);

  it('a take listed on two pages shows once, and Load more after a newer load is dropped', async () => {
    const o = await openPage('#/history', {}, { data: 'empty' });
    const takes = manyTakes(60);
    o.preview.takes = takes;
    o.preview.emit('takes-changed', { reason: 'created' });
    await settle();
    await settle();
    // A new take arrived between the calls: the second page starts one row earlier.
    o.override.set('takes_list', () => ({
      items: takes.slice(49, 60).map((t) => ({ ...t, preview: t.text, polish: null, originalPreview: null })),
      nextCursor: null,
      total: 61,
    }));
    await click(loadMore()!);
    const ids = [...rows()].map((r) => r.getAttribute('data-take-id'));
    expect(ids).toHaveLength(60);
    expect(new Set(ids).size).toBe(60);

    // An answer of a superseded request never lands.
    o.override.clear();
    let answer!: (v: unknown) => void;
    o.override.set('takes_list', () => new Promise((r) => (answer = r)));
    o.preview.emit('takes-changed', { reason: 'updated' });
    await settle();
    const slow = answer;
    o.preview.emit('takes-changed', { reason: 'updated' });
    await settle();
    answer({ items: [], nextCursor: null, total: 0 });
    await settle();
    slow({ items: takes.slice(0, 2).map((t) => ({ ...t, preview: t.text, polish: null, originalPreview: null })), nextCursor: null, total: 2 });
    await settle();
    expect(rows()).toHaveLength(0);
    screen.getByText('Your recordings will appear here');
  });

  it('one request 250 ms after the last key; Escape goes back to the full list', async () => {
    const o = await openPage('#/history');
    const field = screen.getByRole('searchbox', { name: 'Search recordings' });
    const start = listCalls(o).length;
    for (const text of ['h', 'ho', 'hol', 'holnap']) {
      fireEvent.input(field, { target: { value: text } });
      await settle(100);
    }
    expect(listCalls(o).length).toBe(start);
    await settle(150);
    await settle();
    expect(listCalls(o).slice(start)).toEqual([{ query: 'holnap', limit: 50 }]);
    expect(rows()).toHaveLength(1);
    screen.getByText('1 result');
    await settle(500);
    expect(screen.getByRole('status').textContent).toBe('1 result');

    fireEvent.keyDown(field, { key: 'Escape' });
    await settle(250);
    await settle();
    expect(listCalls(o).at(-1)).toEqual({ limit: 50 });
    expect(rows().length).toBeGreaterThan(1);
    expect(screen.getByRole('status').textContent).toBe('');
  });
});

describe('take rows', () => {
  it('a "cloud_not_connected" take reads Recorded with Transcribe; the outcome toast waits for the list', async () => {
    const o = await openPage('#/history', {}, { data: 'empty' });
    const [take] = manyTakes(1);
    Object.assign(take, { status: 'failed', errorCode: 'cloud_not_connected', text: null, words: 0, delivery: null });
    o.preview.takes = [take];
    o.preview.emit('takes-changed', { reason: 'created' });
    await settle();
    await settle();
    const row = within(rows()[0] as HTMLElement);
    row.getByText('Recorded');
    row.getByText('Not transcribed yet');
    await click(row.getByRole('button', { name: 'Transcribe' }));
    expect(o.calls.find((c) => c.cmd === 'takes_retry')?.args).toEqual({ id: take.id, tier: null });
    // Marked at once, no toast before the program's answer says done.
    within(rows()[0] as HTMLElement).getByText('Transcribing…');
    expect(screen.queryByText('Transcript ready. You can copy it now.')).toBeNull();
    await settle(1000);
    await settle(1000);
    await settle();
    await settle();
    screen.getByText('Transcript ready. You can copy it now.');
    within(rows()[0] as HTMLElement).getByText('The retried take reads well now.');
  });

  it('Enhance again is inert and explained for a signed-out user without account service', async () => {
    // The program's signed-out sample has no account service; so has the preview's "unavailable" account.
    const o = await openPage('#/history', { account: 'signedOut' }, { account: 'unavailable' });
    const button = screen.getByRole('button', { name: 'Enhance again' });
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(button.hasAttribute('disabled')).toBe(false);
    const described = document.getElementById(button.getAttribute('aria-describedby')!)!;
    expect(described.textContent).toBe("Sign-in isn't available in this build, so AI Polish can't run.");
    await click(button);
    expect(o.calls.some((c) => c.cmd === 'takes_polish_retry')).toBe(false);
  });
});

describe('deleting', () => {
  async function remove(o: Opened, index = 0) {
    await click(within(rows()[index] as HTMLElement).getByRole('button', { name: 'Delete' }));
    const dialog = screen.getByRole('alertdialog');
    within(dialog).getByText('Text and audio are deleted permanently. This can\'t be undone.');
    expect(document.activeElement?.textContent).toBe('Cancel');
    await click(within(dialog).getByRole('button', { name: 'Delete' }));
    await settle();
    return listCalls(o).length;
  }

  it('an active take stays listed with the warning; a deleted one goes with success', async () => {
    const o = await openPage('#/history', {}, { data: 'empty' });
    const takes = manyTakes(3);
    takes[0].status = 'transcribing';
    o.preview.takes = takes;
    o.preview.emit('takes-changed', { reason: 'created' });
    await settle();
    await settle();
    await remove(o, 0);
    screen.getByText('This recording is still being processed; delete it afterwards.');
    expect(rows()).toHaveLength(3);
    await remove(o, 1);
    screen.getByText('Recording deleted');
    expect(rows()).toHaveLength(2);
    expect(document.activeElement).toBe(screen.getByRole('searchbox'));
  });

  it('an answer that deleted nothing fails and refreshes', async () => {
    const o = await openPage('#/history');
    o.override.set('takes_delete', () => ({ deleted: 0, skippedActive: 0 }));
    const before = listCalls(o).length;
    await remove(o);
    screen.getByText("Couldn't delete the recording. Try again.");
    expect(screen.queryByText('Recording deleted')).toBeNull();
    expect(listCalls(o).length).toBe(before + 1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
