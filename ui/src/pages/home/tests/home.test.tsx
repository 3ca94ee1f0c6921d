import { fireEvent, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import type { Status } from '../../../state/types';
import { usePageTests, openPage, sample, samplesAvailable, settle } from '../../history/tests/page_fixture';
import { ANNOUNCE_EVERY_MS, LiveAnnouncer, type LiveRecord } from '../live_announcer';

usePageTests();

const statusTitle = () => screen.getByRole('heading', { level: 2, name: (_, el) => el.closest('.ql-home-card') !== null }).textContent;
const liveBox = () => document.querySelector('.ql-home-live-box');

describe('LiveAnnouncer', () => {
  it('speaks newly committed words at most every 3 s, a final record at once, and never clears', () => {
    const said: string[] = [];
    const times: number[] = [];
    const announcer = new LiveAnnouncer((text) => {
      said.push(text);
      times.push(Date.now());
    });
    const words = 'one two three four five six seven eight nine ten eleven twelve thirteen fourteen'.split(' ');
    const record = (n: number, final = false): LiveRecord => ({ takeId: 'a', committed: words.slice(0, n).join(' '), tentative: 'maybe', final });
    for (let n = 1; n <= 13; n++) {
      announcer.push(record(n));
      vi.advanceTimersByTime(250);
    }
    // The first record speaks at once (nothing was said before), then every 3 s from the newest record.
    expect(said[0]).toBe('one');
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(ANNOUNCE_EVERY_MS);
    expect(said).toHaveLength(2);
    expect(said[1]).toBe(words.slice(1, 12).join(' '));
    announcer.push(record(14, true));
    expect(said.at(-1)).toBe('thirteen fourteen');
    // A new take starts from its beginning.
    announcer.push({ takeId: 'b', committed: 'Hello', tentative: '', final: true });
    expect(said.at(-1)).toBe('Hello');
    announcer.dispose();
  });
});

describe.skipIf(!samplesAvailable)('Home on the program samples', () => {
  it('the timer shows elapsedMs plus the time since the status arrived, and ticks', async () => {
    await openPage('#/home', { status: 'recording' });
    const timer = () => screen.getByRole('timer', { name: 'Elapsed time' }).textContent;
    expect(timer()).toBe('0:12');
    await settle(2000);
    expect(timer()).toBe('0:14');
    await settle(1000);
    expect(timer()).toBe('0:15');
    expect(statusTitle()).toBe('Recording');
  });

  it('live text shows while recording and processing; the next take starts without the old text', async () => {
    const o = await openPage('#/home', { status: 'recording' });
    o.preview.emit('live-text', sample('event', 'live-text', 'running'));
    await settle();
    expect(liveBox()?.textContent).toBe('Hello there my friend');
    expect(liveBox()?.querySelector('em')?.textContent).toBe('my friend');
    expect(liveBox()?.getAttribute('lang')).toBe('hu');
    o.preview.emit('status-changed', sample('event', 'status-changed', 'processing'));
    o.preview.emit('live-text', sample('event', 'live-text', 'final'));
    await settle();
    expect(liveBox()?.textContent).toBe('Hello there my friend.');
    // Announced at once: the final record's new words.
    expect(document.querySelector('.ql-page > .ql-visually-hidden[aria-live]')?.textContent).toBe('my friend.');
    o.preview.emit('status-changed', sample('event', 'status-changed', 'ready'));
    await settle();
    expect(liveBox()).toBeNull();
    o.preview.emit('status-changed', sample('event', 'status-changed', 'recording'));
    await settle();
    expect(liveBox()).toBeNull();
    // The region keeps what it said.
    expect(document.querySelector('.ql-page > .ql-visually-hidden[aria-live]')?.textContent).toBe('my friend.');
  });

  it('cloud with no tier and signed out: the sign-in title, the missing-tier body and Open Voice settings', async () => {
    await openPage('#/home', {
      edit: (boot) => {
        boot.status = { ...boot.status, engine: 'cloud', transcriptionAvailable: false };
        boot.engines.tiers = boot.engines.tiers.map((t) => ({ ...t, state: t.state === 'installed' ? 'notInstalled' : t.state }));
        boot.account = sample('event', 'account-changed', 'signedOut');
      },
    });
    screen.getByText('Sign in to use Cloud');
    screen.getByText('Until then, recordings are saved to History without text. Local needs an installed tier; see Settings → Voice.');
    expect(screen.getByRole('link', { name: 'Open Voice settings' }).getAttribute('href')).toBe('#/settings/voice');
    expect(screen.queryByRole('button', { name: 'Use Local' })).toBeNull();
    expect(statusTitle()).toBe('Ready to record');
  });

  it('Use Local saves the engine and moves the focus to the title once the notice is gone', async () => {
    const o = await openPage('#/home', {
      edit: (boot) => {
        boot.status = { ...boot.status, engine: 'cloud', transcriptionAvailable: false };
      },
    });
    screen.getByText("Cloud transcription isn't connected yet");
    fireEvent.click(screen.getByRole('button', { name: 'Use Local' }));
    await settle();
    expect(o.calls.find((c) => c.cmd === 'settings_update')?.args.patch).toEqual({ voice: { engine: 'local' } });
    o.preview.emit('status-changed', sample('event', 'status-changed', 'ready'));
    await settle();
    await settle();
    expect(screen.queryByText("Cloud transcription isn't connected yet")).toBeNull();
    expect(document.activeElement?.textContent).toBe('Ready to dictate');
  });

  it('"mic_unavailable" offers Choose microphone, another error Troubleshoot', async () => {
    const o = await openPage('#/home', { status: 'error' });
    expect(statusTitle()).toBe('No microphone');
    fireEvent.click(screen.getByRole('button', { name: 'Choose microphone' }));
    await settle();
    expect(location.hash).toBe('#/settings/voice');
    location.hash = '#/home';
    await settle();
    const other: Status = { ...sample<Status>('event', 'status-changed', 'error'), errorCode: 'internal' };
    o.preview.emit('status-changed', other);
    await settle();
    expect(statusTitle()).toBe('Error');
    screen.getByRole('button', { name: 'Troubleshoot' });
  });

  it('Mouse5 reads "Mouse 5" in the empty recent list; the stats come from the client state', async () => {
    await openPage('#/home', {}, { data: 'empty' });
    screen.getByText('Hold Mouse 5 in any app to dictate.');
    screen.getByText('1,248');
    screen.getByText('11m');
    screen.getByText('108 wpm');
    expect(screen.getByText('Dictation key: Mouse 5', { selector: '.ql-visually-hidden' })).toBeTruthy();
  });

  it('recent activity asks for five takes only and reloads on "takes-changed"; a failed reload keeps the rows', async () => {
    const o = await openPage('#/home');
    const lists = () => o.calls.filter((c) => c.cmd === 'takes_list').map((c) => c.args);
    expect(lists()).toEqual([{ limit: 5 }]);
    const rows = () => document.querySelectorAll('li.ql-take').length;
    expect(rows()).toBe(5);
    o.override.set('takes_list', () => Promise.reject({ code: 'internal', message: 'x' }));
    o.preview.emit('takes-changed', sample('event', 'takes-changed', 'created'));
    await settle();
    expect(lists()).toHaveLength(2);
    expect(rows()).toBe(5);
    expect(screen.queryByText("Couldn't load recent recordings.")).toBeNull();
  });
});
