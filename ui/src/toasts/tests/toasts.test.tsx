import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastArea } from '../toast_area';
import { AUTO_CLOSE_MS, DUPLICATE_WINDOW_MS, ToastQueue } from '../toast_queue';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const titles = (q: ToastQueue) => q.toasts.map((t) => t.title);

describe('queue', () => {
  it('drops a toast whose key was shown less than 5 s ago, and shows it again after', () => {
    const q = new ToastQueue();
    expect(q.push({ tone: 'warning', title: 'Paused' })).not.toBeNull();
    vi.advanceTimersByTime(DUPLICATE_WINDOW_MS - 1);
    expect(q.push({ tone: 'warning', title: 'Paused' })).toBeNull();
    expect(titles(q)).toEqual(['Paused']);
    vi.advanceTimersByTime(1);
    expect(q.push({ tone: 'warning', title: 'Paused' })).not.toBeNull();
    expect(titles(q)).toEqual(['Paused', 'Paused']);
  });

  it('the key defaults to tone and title; an explicit key dedupes across titles', () => {
    const q = new ToastQueue();
    q.push({ tone: 'info', title: 'Saved' });
    expect(q.push({ tone: 'success', title: 'Saved' })).not.toBeNull();
    expect(q.toasts.map((t) => t.key)).toEqual(['info:Saved', 'success:Saved']);
    q.push({ tone: 'danger', title: 'A', key: 'save' });
    expect(q.push({ tone: 'danger', title: 'B', key: 'save' })).toBeNull();
  });

  it('a dropped duplicate does not extend the window', () => {
    const q = new ToastQueue();
    q.push({ tone: 'danger', title: 'X' });
    vi.advanceTimersByTime(4000);
    q.push({ tone: 'danger', title: 'X' });
    vi.advanceTimersByTime(1000);
    expect(q.push({ tone: 'danger', title: 'X' })).not.toBeNull();
  });

  it('keeps only the newest three', () => {
    const q = new ToastQueue();
    for (const title of ['1', '2', '3', '4']) q.push({ tone: 'danger', title });
    expect(titles(q)).toEqual(['2', '3', '4']);
    expect(q.toasts.map((t) => t.seq)).toEqual([2, 3, 4]);
  });

  it('an evicted self-closing toast leaves no timer behind', () => {
    const q = new ToastQueue();
    q.push({ tone: 'info', title: 'old' });
    for (const title of ['a', 'b', 'c']) q.push({ tone: 'danger', title });
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each(['info', 'success'] as const)('%s closes by itself 6 s after it appears', (tone) => {
    const q = new ToastQueue();
    q.push({ tone, title: 'x' });
    vi.advanceTimersByTime(AUTO_CLOSE_MS - 1);
    expect(q.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(q.toasts).toHaveLength(0);
  });

  it.each(['warning', 'danger'] as const)('%s stays until it is closed', (tone) => {
    const q = new ToastQueue();
    const toast = q.push({ tone, title: 'x' })!;
    vi.advanceTimersByTime(10 * 60_000);
    expect(q.toasts).toHaveLength(1);
    q.dismiss(toast.seq);
    expect(q.toasts).toHaveLength(0);
  });

  it('an info toast under the pointer stays until the pointer leaves, then closes 6 s later', () => {
    const q = new ToastQueue();
    const toast = q.push({ tone: 'info', title: 'x' })!;
    vi.advanceTimersByTime(5000);
    q.hold(toast.seq, 'pointer', true);
    vi.advanceTimersByTime(60_000);
    expect(q.toasts).toHaveLength(1);
    q.hold(toast.seq, 'pointer', false);
    vi.advanceTimersByTime(AUTO_CLOSE_MS - 1);
    expect(q.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(q.toasts).toHaveLength(0);
  });

  it('the countdown waits for both the pointer and the focus to leave', () => {
    const q = new ToastQueue();
    const toast = q.push({ tone: 'success', title: 'x' })!;
    q.hold(toast.seq, 'pointer', true);
    q.hold(toast.seq, 'focus', true);
    q.hold(toast.seq, 'pointer', false);
    vi.advanceTimersByTime(AUTO_CLOSE_MS * 2);
    expect(q.toasts).toHaveLength(1);
    q.hold(toast.seq, 'focus', false);
    vi.advanceTimersByTime(AUTO_CLOSE_MS);
    expect(q.toasts).toHaveLength(0);
  });

  it('listeners hear every change', () => {
    const q = new ToastQueue();
    const seen: number[] = [];
    const stop = q.subscribe((t) => seen.push(t.length));
    q.push({ tone: 'info', title: 'a' });
    q.push({ tone: 'info', title: 'b' });
    vi.advanceTimersByTime(AUTO_CLOSE_MS);
    stop();
    q.push({ tone: 'info', title: 'c' });
    expect(seen).toEqual([1, 2, 1, 0]);
  });
});

describe('area', () => {
  const labels = { area: 'Notifications', close: 'Close' };

  it('is a polite live region labelled with the notifications text', () => {
    const q = new ToastQueue();
    const view = render(<ToastArea queue={q} labels={labels} />);
    const region = view.getByLabelText('Notifications');
    expect(region.getAttribute('aria-live')).toBe('polite');
    act(() => void q.push({ tone: 'danger', title: 'Couldn’t save', body: 'Try again.' }));
    expect(region.textContent).toContain('Couldn’t save');
    expect(region.textContent).toContain('Try again.');
  });

  it('the close button closes a toast that never closes by itself', () => {
    const q = new ToastQueue();
    const view = render(<ToastArea queue={q} labels={labels} />);
    act(() => void q.push({ tone: 'warning', title: 'Careful' }));
    fireEvent.click(view.getByRole('button', { name: 'Close' }));
    expect(view.queryByText('Careful')).toBeNull();
  });

  it('pointer over the toast holds its countdown', () => {
    const q = new ToastQueue();
    const view = render(<ToastArea queue={q} labels={labels} />);
    act(() => void q.push({ tone: 'info', title: 'Copied' }));
    const toast = view.getByText('Copied').closest('.ql-toast')!;
    fireEvent.pointerEnter(toast);
    act(() => void vi.advanceTimersByTime(AUTO_CLOSE_MS * 3));
    expect(view.queryByText('Copied')).not.toBeNull();
    fireEvent.pointerLeave(toast);
    act(() => void vi.advanceTimersByTime(AUTO_CLOSE_MS));
    expect(view.queryByText('Copied')).toBeNull();
  });
});
