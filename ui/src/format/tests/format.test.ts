import { describe, expect, it } from 'vitest';
import { createTextContext } from '../../texts/texts';
import {
  bindingCaps, bindingKeys, bindingSentence, engineLabel, formatClock, formatDuration, formatRelative, formatSize,
  formatTakeTime, languageName, planLabel, progressText, realtimeFactorText, shortLanguage,
} from '../format';

const en = createTextContext('en');
const hu = createTextContext('hu');

describe('binding texts', () => {
  it.each([
    ['ControlRight', ['Right Ctrl']],
    ['AltRight', ['AltGr']],
    ['ControlLeft', ['Ctrl']],
    ['MetaRight', ['Win']],
    ['Numpad5', ['Num 5']],
    ['KeyA', ['A']],
    ['Digit7', ['7']],
    ['q', ['Q']],
    ['Mouse5', ['Mouse 5']],
    ['Mouse3', ['Middle mouse button']],
    ['F13', ['F13']],
    ['Ctrl+Shift+Space', ['Ctrl', 'Shift', 'Space']],
    ['ControlRight+AltRight+KeyK', ['Ctrl', 'AltGr', 'K']],
    ['ShiftLeft+Numpad0', ['Shift', 'Num 0']],
    ['control+ALT+win+KeyX', ['Ctrl', 'Alt', 'Win', 'X']],
    ['super+meta+AltGr+Pause', ['Win', 'Win', 'AltGr', 'Pause']],
    ['Ctrl++KeyC', ['Ctrl', 'C']],
    ['', []],
    ['constructor', ['constructor']],
  ])('%s', (binding, keys) => {
    expect(bindingKeys(binding, en)).toEqual(keys);
  });

  it('joins caps with "+" and sentence parts with " + "', () => {
    expect(bindingCaps('ControlRight+AltRight+KeyK', en)).toBe('Ctrl+AltGr+K');
    expect(bindingSentence('Ctrl+Shift+Space', en)).toBe('Ctrl + Shift + Space');
  });
});

describe('sizes, clock and durations', () => {
  it.each([
    [863_000_000, '863 MB'],
    [999_600_000, '1,000 MB'],
    [1_000_000_000, '1 GB'],
    [1_170_000_000, '1.2 GB'],
    [485_000_000, '485 MB'],
  ])('size %d', (bytes, shown) => {
    expect(formatSize(bytes, 'en')).toBe(shown);
  });

  it('Hungarian sizes use the decimal comma', () => {
    expect(formatSize(1_170_000_000, 'hu')).toBe('1,2 GB');
  });

  it.each([
    [187_000, '3:07'],
    [187_999, '3:07'],
    [0, '0:00'],
    [-5000, '0:00'],
    [3_600_000, '60:00'],
  ])('clock %d', (ms, shown) => {
    expect(formatClock(ms)).toBe(shown);
  });

  it.each([
    [0, '0s'],
    [59.4, '59s'],
    [59.5, '1m'],
    [692, '11m'],
    [3600, '1h 0m'],
    [3_725, '1h 2m'],
  ])('duration %d', (seconds, shown) => {
    expect(formatDuration(seconds, en)).toBe(shown);
  });
});

describe('dates', () => {
  const now = new Date(2026, 11, 17, 15, 30, 0);
  it('today, yesterday, this year and another year', () => {
    expect(formatTakeTime(new Date(2026, 11, 17, 9, 5).toISOString(), en, now)).toBe('Today 9:05 AM');
    expect(formatTakeTime(new Date(2026, 11, 16, 21, 5).toISOString(), en, now)).toBe('Yesterday 9:05 PM');
    expect(formatTakeTime(new Date(2026, 2, 3, 9, 5).toISOString(), en, now)).toBe('Mar 3, 9:05 AM');
    expect(formatTakeTime(new Date(2025, 2, 3, 9, 5).toISOString(), en, now)).toBe('Mar 3, 2025, 9:05 AM');
  });

  it('Hungarian times use the 24-hour clock', () => {
    expect(formatTakeTime(new Date(2026, 11, 16, 21, 5).toISOString(), hu, now)).toBe('tegnap 21:05');
  });

  it('an unreadable stamp is shown as it is', () => {
    expect(formatTakeTime('yesterday-ish', en, now)).toBe('yesterday-ish');
  });

  it.each([
    [30, 'now'],
    [120, '2 minutes ago'],
    [3 * 3600 + 5, '3 hours ago'],
    [3 * 86400, '3 days ago'],
  ])('relative %d s', (seconds, shown) => {
    expect(formatRelative(new Date(now.getTime() - seconds * 1000).toISOString(), 'en', now)).toBe(shown);
  });
});

describe('labels', () => {
  it('engines and tiers', () => {
    expect(engineLabel('cloud', null, en)).toBe('Cloud');
    expect(engineLabel('local', undefined, en)).toBe('Local');
    expect(engineLabel('cloud', 'cloud-accurate', en)).toBe('Cloud Accurate');
    expect(engineLabel('local', 'local-standard', en)).toBe('Local · Standard');
  });

  it('languages', () => {
    expect(shortLanguage('auto', en)).toBe('Auto');
    expect(shortLanguage('hu', en)).toBe('HU');
    expect(languageName('hu', 'en')).toBe('Hungarian');
    expect(languageName('de', 'hu', true)).toBe('Német');
    expect(languageName('qq', 'en')).toBe('QQ');
  });

  it('plans with credits', () => {
    expect(planLabel(null, null, en)).toBe('No plan');
    expect(planLabel({ kind: 'none', active: true }, null, en)).toBe('No plan');
    expect(planLabel({ kind: 'pro', active: true }, { available: 1 }, en)).toBe('Pro · 1 credit');
    expect(planLabel({ kind: 'team', active: false }, { available: 1200 }, en)).toBe('Team (inactive) · 1,200 credits');
  });

  it('real-time factor and progress', () => {
    expect(realtimeFactorText(4.5, en)).toBe('≈ 4.5× faster than real time');
    expect(realtimeFactorText(1, en)).toBe('≈ 1× faster than real time');
    expect(realtimeFactorText(0.84, en)).toBe('Slower than real time (≈ 0.8×)');
    expect(progressText(42, 100)).toBe('42 %');
    expect(progressText(999, 1000)).toBe('99 %');
    expect(progressText(5, null)).toBe('');
    expect(progressText(5, 0)).toBe('');
  });
});
