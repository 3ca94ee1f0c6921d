import { act, fireEvent, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, ScriptedDeps } from '../../../state/tests/fixtures';
import type { BindingsView } from '../../../state/types';
import { createTextContext } from '../../../texts/texts';
import { endPage, fakeClock, openPage, sample, SAMPLES_AVAILABLE, settle } from '../../tests/harness';
import { CaptureRows, FALLBACK_EXPIRY_MS, pageCaptureText, type CapturedEvent } from '../capture';
import { callbackText, warningsText } from '../shortcuts_page';

beforeEach(() => fakeClock());
afterEach(endPage);

const row = (action: string) => document.querySelector<HTMLElement>(`[data-action="${action}"]`)!;
const calls = (preview: { calls: { name: string; args: Record<string, unknown> }[] }, name: string) => preview.calls.filter((c) => c.name === name);

/** The program's filled bindings view with the slowest callback set. */
function seedBindings(maxCallbackUs?: number) {
  return (preview: { bindings: BindingsView }) => {
    if (SAMPLES_AVAILABLE) preview.bindings = sample<BindingsView>('event', 'bindings-changed', 'filled');
    if (maxCallbackUs !== undefined) preview.bindings.hook.maxCallbackUs = maxCallbackUs;
  };
}

async function startCapture(action: string) {
  const change = within(row(action)).getByRole('button', { name: 'Change' });
  change.focus();
  fireEvent.click(change);
  await settle();
  expect(row(action).querySelector('[data-capture-box]')).not.toBeNull();
}

describe('Shortcuts page on the preview', () => {
  it('takes Ctrl+Shift+K itself, checks and saves it; leaves F13 and mouse buttons to the program', async () => {
    const preview = await openPage('#/shortcuts', {}, seedBindings());
    await startCapture('toggleRecording');
    const box = row('toggleRecording').querySelector<HTMLElement>('[data-capture-box]')!;
    expect(document.activeElement).toBe(box);

    const f13 = new KeyboardEvent('keydown', { key: 'F13', code: 'F13', bubbles: true, cancelable: true });
    box.dispatchEvent(f13);
    fireEvent.mouseDown(box, { button: 3 });
    await settle();
    expect(f13.defaultPrevented).toBe(false);
    expect(calls(preview, 'bindings_check')).toEqual([]);
    expect(row('toggleRecording').querySelector('[data-capture-box]')).not.toBeNull();

    const k = new KeyboardEvent('keydown', { key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
    box.dispatchEvent(k);
    await settle();
    expect(k.defaultPrevented).toBe(true);
    expect(calls(preview, 'bindings_check').map((c) => c.args)).toEqual([{ action: 'toggleRecording', input: 'ControlLeft+ShiftLeft+KeyK' }]);
    expect(calls(preview, 'bindings_capture_cancel')).toHaveLength(1);
    expect(calls(preview, 'bindings_set').map((c) => c.args)).toEqual([{ action: 'toggleRecording', input: 'ControlLeft+ShiftLeft+KeyK', acceptWarnings: false }]);
    expect(preview.bindings.slots.find((s) => s.action === 'toggleRecording')!.input).toBe('ControlLeft+ShiftLeft+KeyK');
    // Focus back on "Change" once the row is idle again.
    expect(document.activeElement).toBe(within(row('toggleRecording')).getByRole('button', { name: 'Change' }));
  });

  it('Escape cancels without an error and the focus returns to "Change"', async () => {
    const preview = await openPage('#/shortcuts', {}, seedBindings());
    await startCapture('pushToTalk');
    fireEvent.keyDown(row('pushToTalk').querySelector('[data-capture-box]')!, { key: 'Escape', code: 'Escape' });
    await settle();
    expect(calls(preview, 'bindings_capture_cancel')).toHaveLength(1);
    expect(row('pushToTalk').querySelector('[data-capture-box]')).toBeNull();
    expect(row('pushToTalk').textContent).not.toContain('Timed out');
    expect(document.activeElement).toBe(within(row('pushToTalk')).getByRole('button', { name: 'Change' }));
  });

  it("the program's expiry ends the capture with \"Timed out. Try again.\"", async () => {
    const preview = await openPage('#/shortcuts', {}, seedBindings());
    await startCapture('pushToTalk');
    await act(async () => { await vi.advanceTimersByTimeAsync(29_000); });
    expect(row('pushToTalk').querySelector('[data-capture-box]')).not.toBeNull();
    await act(async () => { await vi.advanceTimersByTimeAsync(1_000); });
    await settle();
    expect(row('pushToTalk').textContent).toContain('Timed out. Try again.');
    expect(calls(preview, 'bindings_capture_cancel')).toHaveLength(1);
  });

  it('a preset that another slot has is blocked naming that slot, without "Use anyway"', async () => {
    await openPage('#/shortcuts', {}, seedBindings());
    fireEvent.click(within(row('toggleRecording')).getByRole('button', { name: 'Presets' }));
    await settle();
    fireEvent.click(screen.getAllByRole('menuitem').find((item) => item.textContent?.startsWith('Mouse 5'))!);
    await settle();
    expect(row('toggleRecording').textContent).toContain('Already used by Push-to-talk.');
    expect(within(row('toggleRecording')).queryByRole('button', { name: 'Use anyway' })).toBeNull();
  });

  it('a printable key warns, and "Use anyway" saves with warnings accepted', async () => {
    const preview = await openPage('#/shortcuts', {}, seedBindings());
    await startCapture('toggleRecording');
    fireEvent.keyDown(row('toggleRecording').querySelector('[data-capture-box]')!, { key: 'a', code: 'KeyA' });
    await settle();
    expect(row('toggleRecording').textContent).toContain('You also type with this key. Use it anyway?');
    expect(document.activeElement?.textContent).toBe('Cancel');
    expect(document.activeElement).toBe(within(row('toggleRecording')).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(row('toggleRecording')).getByRole('button', { name: 'Use anyway' }));
    await settle();
    expect(calls(preview, 'bindings_set').map((c) => c.args)).toEqual([{ action: 'toggleRecording', input: 'KeyA', acceptWarnings: true }]);
    expect(row('toggleRecording').querySelector('[role="status"]')!.textContent).toContain('Saved:');
  });

  it('while dictating "Change" ends with the busy text', async () => {
    await openPage('#/shortcuts', { status: 'recording' }, seedBindings());
    fireEvent.click(within(row('pushToTalk')).getByRole('button', { name: 'Change' }));
    await settle();
    expect(row('pushToTalk').textContent).toContain("Can't change this while dictating; try again after.");
  });

  it('the Troubleshooting disclosure names itself once, in its summary', async () => {
    await openPage('#/shortcuts');
    const trouble = document.querySelector<HTMLDetailsElement>('details.ql-trouble')!;
    expect(trouble.querySelector('summary')!.textContent).toBe('Troubleshooting');
    expect([...trouble.querySelectorAll('h1, h2, h3, h4')].map((h) => h.textContent)).toEqual(['Monitoring health']);
  });

  it('the troubleshooting table shows 182 µs as 0.18 ms and the last detected input', async () => {
    await openPage('#/shortcuts', {}, seedBindings(182));
    expect(document.querySelector('[data-callback]')!.textContent).toBe('0.18 ms');
    if (SAMPLES_AVAILABLE) expect(document.querySelector('.ql-trouble')!.textContent).toContain('Mouse 5');
  });

  it('monitoring down shows the banner, disables the rows and opens troubleshooting', async () => {
    const preview = await openPage('#/shortcuts', { status: 'hookUnavailable' }, seedBindings());
    expect(screen.getByText('Keyboard and mouse monitoring didn\'t start.')).toBeTruthy();
    expect(within(row('pushToTalk')).getByRole('button', { name: 'Change' }).hasAttribute('disabled')).toBe(true);
    expect((document.querySelector('.ql-trouble') as HTMLDetailsElement).open).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Restart monitoring' }));
    await settle();
    expect(calls(preview, 'diag_hook_reinstall')).toHaveLength(1);
  });
});

describe('capture conversation', () => {
  function rows(deps: ScriptedDeps) {
    const views: BindingsView[] = [];
    const capture = new CaptureRows({
      invoke: (cmd, args) => deps.invoke(cmd, args),
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setBindings: (v) => views.push(v),
    });
    return { capture, views };
  }
  const taken = (): CapturedEvent => (SAMPLES_AVAILABLE ? sample<CapturedEvent>('event', 'binding-captured', 'taken') : { captureId: 7, action: 'toggleRecording', input: 'F13', cancelled: false });

  it('an event that beats the begin answer completes the capture by its id', async () => {
    const deps = new ScriptedDeps();
    const { capture } = rows(deps);
    const event = taken();
    void capture.change('toggleRecording');
    capture.onCaptured({ ...event, captureId: event.captureId + 1 });
    capture.onCaptured(event);
    deps.take('bindings_capture_begin').resolve({ captureId: event.captureId, expiresAt: new Date(Date.now() + 30_000).toISOString() });
    await flush();
    expect(deps.take('bindings_check').args).toEqual({ action: 'toggleRecording', input: event.input });
  });

  it('a capture cancelled before its id is known is cancelled once it is', async () => {
    const deps = new ScriptedDeps();
    const { capture } = rows(deps);
    void capture.change('pushToTalk');
    capture.cancel('pushToTalk');
    expect(capture.state('pushToTalk').kind).toBe('idle');
    deps.take('bindings_capture_begin').resolve({ captureId: 12, expiresAt: new Date(Date.now() + 30_000).toISOString() });
    await flush();
    expect(deps.take('bindings_capture_cancel').args).toEqual({ captureId: 12 });
    expect(capture.state('pushToTalk').kind).toBe('idle');
  });

  it.each([
    ['a past expiry times out at once', () => new Date(Date.now() - 5).toISOString(), 0],
    ['an unreadable expiry falls back to 30 s', () => 'soon', FALLBACK_EXPIRY_MS],
    ['the expiry is the program\'s, not a page clock', () => new Date(Date.now() + 8_000).toISOString(), 8_000],
  ])('%s', async (_name, expiresAt, after) => {
    const deps = new ScriptedDeps();
    const { capture } = rows(deps);
    void capture.change('pushToTalk');
    deps.take('bindings_capture_begin').resolve({ captureId: 3, expiresAt: expiresAt() });
    await flush();
    if (after > 0) {
      await vi.advanceTimersByTimeAsync(after - 1);
      expect(capture.state('pushToTalk').kind).toBe('capturing');
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(capture.state('pushToTalk')).toEqual({ kind: 'idle', error: 'binding.timedOut' });
    expect(deps.take('bindings_capture_cancel').args).toEqual({ captureId: 3 });
  });

  it('a cancelled event reads as a time-out only near the expiry', async () => {
    const deps = new ScriptedDeps();
    const { capture } = rows(deps);
    const cancelled: CapturedEvent = SAMPLES_AVAILABLE ? sample('event', 'binding-captured', 'cancelled') : { captureId: 8, action: 'pushToTalk', input: null, cancelled: true };
    for (const [wait, expected] of [[1_000, { kind: 'idle' }], [28_600, { kind: 'idle', error: 'binding.timedOut' }]] as const) {
      void capture.change('pushToTalk');
      deps.take('bindings_capture_begin').resolve({ captureId: cancelled.captureId, expiresAt: new Date(Date.now() + 30_000).toISOString() });
      await flush();
      await vi.advanceTimersByTimeAsync(wait);
      capture.onCaptured(cancelled);
      expect(capture.state('pushToTalk')).toEqual(expected);
    }
  });

  it('a conflict refusal of the save shows its warnings; other failures the save text', async () => {
    const deps = new ScriptedDeps();
    const { capture } = rows(deps);
    void capture.save('pushToTalk', 'F8', false);
    deps.take('bindings_set').reject(Object.assign(new (await import('../../../bridge/bridge')).IpcError('conflict', 'x', { conflicts: [{ severity: 'warn', kind: 'printableKey', otherAction: null }] })));
    await flush();
    expect(capture.state('pushToTalk')).toMatchObject({ kind: 'warning', input: 'F8' });
    void capture.save('pushToTalk', 'F8', true);
    deps.refuse('bindings_set', 'conflict');
    await flush();
    expect(capture.state('pushToTalk')).toEqual({ kind: 'blocked', input: 'F8', warnings: [] });
    void capture.save('pushToTalk', 'F8', true);
    deps.refuse('bindings_set', 'hook_unavailable');
    await flush();
    expect(capture.state('pushToTalk')).toEqual({ kind: 'idle', error: 'binding.hookUnavailable' });
  });

  it.each([
    [{ code: 'KeyK', ctrlKey: true, shiftKey: true }, 'ControlLeft+ShiftLeft+KeyK'],
    [{ code: 'Digit7', altKey: true, metaKey: true }, 'AltLeft+MetaLeft+Digit7'],
    [{ code: 'Space' }, 'Space'],
    [{ code: 'F13' }, null],
    [{ code: 'Numpad1' }, null],
    [{ code: 'Semicolon', ctrlKey: true }, null],
  ])('page capture of %o is %s', (event, expected) => {
    expect(pageCaptureText({ ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...event })).toBe(expected);
  });

  it('texts: warnings name their slot; the callback has two decimals in either language', () => {
    const en = createTextContext('en');
    expect(warningsText([{ severity: 'block', kind: 'sameAsOtherSlot', otherAction: 'pushToTalk' }, { severity: 'block', kind: 'osReserved', otherAction: null }], en)).toBe(
      'Already used by Push-to-talk. Your desktop reserves this one; choose another.',
    );
    expect(callbackText(182, 'en')).toBe('0.18 ms');
    expect(callbackText(1500, 'hu')).toBe('1,50 ms');
  });
});
