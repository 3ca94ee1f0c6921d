import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountView, EnginesState, SettingsSnapshot } from '../../../state/types';
import { endPage, fakeClock, openPage, sample, SAMPLES_AVAILABLE, settle } from '../../tests/harness';
import { counterTone, hasForbiddenControl, instructionLength } from '../instructions';
import { diskNeeded, minuteOptions, SliderRow } from '../voice';

beforeEach(() => fakeClock());
afterEach(endPage);

type Preview = Awaited<ReturnType<typeof openPage>>;
const calls = (preview: Preview, name: string) => preview.calls.filter((c) => c.name === name).map((c) => c.args);
const saves = (preview: Preview) => calls(preview, 'settings_update').map((a) => a.patch);

/** The program's default settings record, changed by `tweak`. */
function seedSettings(tweak?: (settings: Record<string, Record<string, unknown>>) => void) {
  return (preview: Preview) => {
    if (SAMPLES_AVAILABLE) preview.settings = sample<SettingsSnapshot>('answer', 'settings_get', 'defaults');
    tweak?.(preview.settings.settings as Record<string, Record<string, unknown>>);
  };
}

const area = () => screen.getByRole('textbox', { name: 'Custom instructions' }) as HTMLTextAreaElement;
const type = async (text: string) => {
  fireEvent.input(area(), { target: { value: text } });
  await settle(2);
};

describe('General', () => {
  it('instructions: 1950 warns with 50 left, 2001 is over by 1 and cannot be saved', async () => {
    await openPage('#/settings/general', {}, seedSettings());
    await type('a'.repeat(1950));
    const footer = document.querySelector('[data-instructions-state]')!;
    expect(footer.textContent).toBe('Unsaved changes · 50 characters left');
    expect(document.querySelector('.ql-field-counter')!.className).toContain('ql-counter-warning');
    expect(screen.getByRole('button', { name: 'Save' }).hasAttribute('disabled')).toBe(false);
    await type('a'.repeat(2001));
    expect(document.querySelector('.ql-field-error')!.textContent).toBe('Up to 2,000 characters; remove 1.');
    expect(document.querySelector('.ql-field-counter')!.className).toContain('ql-counter-danger');
    expect(screen.getByRole('button', { name: 'Save' }).hasAttribute('disabled')).toBe(true);
  });

  it('a form feed is refused; tab and line feed are kept; a save sends the draft once', async () => {
    const preview = await openPage('#/settings/general', {}, seedSettings());
    await type('Use\fbritish');
    expect(document.querySelector('.ql-field-error')!.textContent).toContain('non-printable control character');
    expect(screen.getByRole('button', { name: 'Save' }).hasAttribute('disabled')).toBe(true);
    await type('Use\tBritish\nspelling.');
    expect(document.querySelector('.ql-field-error')!.textContent).toBe('');
    fireEvent.keyDown(area(), { key: 's', ctrlKey: true });
    await settle();
    expect(saves(preview)).toEqual([{ polish: { customInstructions: 'Use\tBritish\nspelling.' } }]);
    expect(document.querySelector('[data-instructions-state]')!.textContent).toContain('Saved');
    await act(async () => { await vi.advanceTimersByTimeAsync(2000); });
    expect(document.querySelector('[data-instructions-state]')!.textContent).toBe('');
  });

  it('with an unsaved draft a section change asks first; Discard drops it and opens Voice', async () => {
    await openPage('#/settings/general', {}, seedSettings());
    await type('Never use exclamation marks.');
    fireEvent.click(screen.getByRole('link', { name: 'Voice' }));
    await settle();
    const dialog = screen.getByRole('alertdialog');
    expect(location.hash).toBe('#/settings/general');
    fireEvent.click(within(dialog).getByRole('button', { name: /Discard/ }));
    await settle();
    expect(location.hash).toBe('#/settings/voice');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Voice');
  });

  it('retention: a shorter period asks, Cancel keeps Forever; a longer one saves at once', async () => {
    const preview = await openPage('#/settings/general', {}, seedSettings());
    const list = () => screen.getByRole('combobox', { name: 'Keep history' }) as HTMLSelectElement;
    fireEvent.change(list(), { target: { value: '30d' } });
    await settle();
    expect(screen.getByRole('alertdialog').textContent).toContain('Keep for 30 days');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(list().value).toBe('forever');
    expect(saves(preview)).toEqual([]);
    fireEvent.change(list(), { target: { value: '30d' } });
    await settle();
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Apply' }));
    await settle();
    fireEvent.change(list(), { target: { value: '90d' } });
    await settle();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(saves(preview)).toEqual([{ privacy: { historyRetention: '30d' } }, { privacy: { historyRetention: '90d' } }]);
  });

  it('controls nothing reads yet are disabled with the hint, their values untouched', async () => {
    const preview = await openPage('#/settings/general', {}, seedSettings());
    const sounds = screen.getByRole('switch', { name: 'Recording sounds' }) as HTMLInputElement;
    expect(sounds.disabled).toBe(true);
    expect(sounds.checked).toBe(true);
    expect((screen.getByRole('combobox', { name: 'Other audio while dictating' }) as HTMLSelectElement).disabled).toBe(true);
    expect(screen.getAllByText('Not available yet')).toHaveLength(2);
    expect((screen.getByRole('switch', { name: 'Anonymous usage statistics' }) as HTMLInputElement).disabled).toBe(false);
    expect(saves(preview)).toEqual([]);
  });

  it('choosing Hungarian switches every text at once, the sidebar and the open section included', async () => {
    await openPage('#/settings/general', {}, seedSettings());
    fireEvent.click(screen.getByRole('radio', { name: 'Magyar' }));
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Beállítások');
    expect(document.querySelector('.ql-sidebar')!.textContent).toContain('Előzmények');
    expect(screen.getByRole('heading', { level: 2 }).textContent).not.toBe('General');
    expect(document.body.textContent).not.toContain('Keep history');
  });

  it.each([
    ['e\u0301', 1],
    ['\u00e9', 1],
    ['😀', 1],
    ['ab', 2],
  ])('%j counts as %i code point after NFC', (text, n) => {
    expect(instructionLength(text)).toBe(n);
  });

  it('control characters: LF and TAB pass, FF, NUL, DEL and C1 do not; tones by length', () => {
    expect(hasForbiddenControl('a\nb\tc')).toBe(false);
    for (const bad of ['\f', '\u0000', '\u007f', '\u0085', '\r']) expect(hasForbiddenControl(`a${bad}`)).toBe(true);
    expect([1899, 1900, 2000, 2001].map(counterTone)).toEqual(['normal', 'warning', 'warning', 'danger']);
  });
});

describe('Voice', () => {
  /** The program's mixed engines state, with the default on English and the dictation in Hungarian. */
  const seedVoice = (tweak?: (engines: EnginesState) => void) => (preview: Preview) => {
    seedSettings((s) => {
      s.voice.localTier = 'local-english';
      s.voice.language = 'hu';
      s.microphone.maxRecordingSeconds = 420;
      s.microphone.warmPolicy = 'warm';
      s.microphone.warmMinutes = 20;
      s.microphone.deviceId = 'usb-gone';
      s.microphone.deviceLabel = 'Old USB Mic';
    })(preview);
    if (SAMPLES_AVAILABLE) preview.engines = sample<EnginesState>('event', 'engines-changed', 'mixed');
    tweak?.(preview.engines);
  };

  it.skipIf(!SAMPLES_AVAILABLE)('the mismatch notice offers only installed Standard and Live', async () => {
    const preview = await openPage('#/settings/voice', {}, seedVoice());
    const notice = document.querySelector('.ql-inline-status.ql-tone-warning')!;
    expect(notice.textContent).toContain("Your default tier, English, can't transcribe Hungarian");
    // Standard is installed in the sample; Live is still downloading.
    expect(within(notice as HTMLElement).getAllByRole('button').map((b) => b.textContent)).toEqual(['Use Standard']);
    fireEvent.click(within(notice as HTMLElement).getByRole('button', { name: 'Use Standard' }));
    await settle();
    expect(calls(preview, 'engines_local_control')).toEqual([{ tierId: 'local-standard', action: 'setDefault' }]);
  });

  it('the Advanced disclosure names its group once, in its summary', async () => {
    await openPage('#/settings/voice');
    const advanced = [...document.querySelectorAll('details')].find((d) => d.querySelector('summary')?.textContent === 'Advanced')!;
    expect(advanced).toBeTruthy();
    expect([...advanced.querySelectorAll('h1, h2, h3, h4')].map((h) => h.textContent)).toEqual([]);
  });

  it('after Unload the focus moves to Reload; the runtime summary is a line of its own', async () => {
    const preview = await openPage('#/settings/voice', { engine: 'local' });
    const row = screen.getByRole('button', { name: 'Unload' }).closest('.ql-settings-row') as HTMLElement;
    const summary = row.querySelector('[aria-live="polite"]')!;
    expect(summary.textContent).toMatch(/^Running on the CPU · .+ loaded/);
    // The description follows the summary, not run into it.
    expect(summary.nextSibling?.textContent).toBe('Unload frees memory; Reload loads the default tier again.');
    const unload = within(row).getByRole('button', { name: 'Unload' });
    unload.focus();
    fireEvent.click(unload);
    await settle();
    expect(calls(preview, 'engines_local_runtime_action')).toEqual([{ action: 'unload' }]);
    expect(summary.textContent).toBe('Not loaded');
    expect(document.activeElement).toBe(within(row).getByRole('button', { name: 'Reload' }));
  });

  it('420 s adds a 7-minute option and 20 warm minutes a 20-minute one, in order', async () => {
    await openPage('#/settings/voice', {}, seedVoice());
    fireEvent.click(screen.getByText('Advanced', { selector: 'summary' }));
    const opts = (name: string) => [...(screen.getByRole('combobox', { name }) as HTMLSelectElement).options].map((o) => o.textContent);
    expect(opts('Maximum recording length')).toEqual(['1 min', '2 min', '5 min', '7 min', '10 min', '15 min']);
    expect(opts('Ready for')).toEqual(['1 min', '5 min', '10 min', '15 min', '20 min', '30 min', '60 min']);
    expect(minuteOptions([1, 5], 5)).toEqual([1, 5]);
  });

  it.skipIf(!SAMPLES_AVAILABLE)('a failed download at 0 bytes offers only Retry; with bytes done also Cancel; disk full says 550 MB', async () => {
    await openPage(
      '#/settings/voice',
      {},
      seedVoice((engines) => {
        const live = engines.tiers.find((t) => t.tierId === 'local-live')!;
        Object.assign(live, { state: 'failed', bytesDone: 0, bytesTotal: 541_000_000, errorCode: 'network_offline' });
        const pro = engines.tiers.find((t) => t.tierId === 'local-pro')!;
        Object.assign(pro, { state: 'failed', bytesDone: 670_000_000, bytesTotal: 1_170_000_000, errorCode: 'disk_full', becomesDefault: false });
      }),
    );
    const tier = (id: string) => document.querySelector<HTMLElement>(`[data-tier="${id}"] .ql-tier-actions`)!;
    expect(within(tier('local-live')).getAllByRole('button').map((b) => b.textContent)).toEqual(['Retry']);
    expect(within(tier('local-pro')).getAllByRole('button').map((b) => b.textContent)).toEqual(['Retry', 'Cancel']);
    expect(document.querySelector('[data-tier="local-pro"] [data-download-error]')!.textContent).toBe('Not enough disk space (550 MB needed).');
    expect(diskNeeded({ tierId: 'x', state: 'failed', bytesDone: 0, bytesTotal: 500_000_000, isDefault: false, loaded: false, inUse: false, becomesDefault: false, errorCode: 'disk_full' })).toBe(550_000_000);
  });

  it.skipIf(!SAMPLES_AVAILABLE)('deleting a tier asks first with the focus on Cancel, then deletes', async () => {
    const preview = await openPage('#/settings/voice', {}, seedVoice());
    fireEvent.click(screen.getByRole('button', { name: 'Delete Standard' }));
    await settle();
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain('Delete Standard?');
    expect(document.activeElement?.textContent).toBe('Cancel');
    expect(calls(preview, 'engines_local_control')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(calls(preview, 'engines_local_control')).toEqual([{ tierId: 'local-standard', action: 'delete' }]);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('an unplugged microphone reads "(not connected)" until System default clears it', async () => {
    const preview = await openPage('#/settings/voice', {}, seedVoice());
    const list = screen.getByRole('combobox', { name: 'Input device' }) as HTMLSelectElement;
    expect(list.options[list.selectedIndex].textContent).toBe('Old USB Mic (not connected)');
    fireEvent.change(list, { target: { value: '' } });
    await settle();
    expect(saves(preview)).toEqual([{ microphone: { deviceId: null, deviceLabel: null } }]);
    expect([...list.options].some((o) => o.textContent?.includes('not connected'))).toBe(false);
  });

  it('malformed answers show the error states instead of breaking the page', async () => {
    await openPage('#/settings/voice', {}, (p) => {
      seedVoice()(p);
      p.commands.engines_catalog = () => null;
      p.commands.engines_local_status = () => null;
      p.commands.audio_devices_list = () => ({ devices: null });
    });
    expect(screen.getByText("Couldn't load local engines.")).toBeTruthy();
    expect(screen.getByText("Couldn't load the device list. Try again.")).toBeTruthy();
  });

  it('a slider drag saves once, 400 ms after the last movement, and not the stored value', async () => {
    const onSave = vi.fn();
    render(<SliderRow title="Gain" description="" min={25} max={300} step={5} stored={100} format={String} onSave={onSave} />);
    const slider = screen.getByRole('slider', { name: 'Gain' });
    for (const v of [105, 120, 135, 150]) {
      fireEvent.input(slider, { target: { value: String(v) } });
      await act(async () => { await vi.advanceTimersByTimeAsync(100); });
    }
    expect(onSave).not.toHaveBeenCalled();
    expect(slider.getAttribute('aria-valuetext')).toBe('150');
    await act(async () => { await vi.advanceTimersByTimeAsync(300); });
    expect(onSave.mock.calls).toEqual([[150]]);
    fireEvent.input(slider, { target: { value: '100' } });
    await act(async () => { await vi.advanceTimersByTimeAsync(400); });
    expect(onSave.mock.calls).toEqual([[150]]);
  });
});

describe('Widget, Account and About', () => {
  it('Large saves widget.size "l"', async () => {
    const preview = await openPage('#/settings/widget', {}, seedSettings());
    fireEvent.click(screen.getByRole('radio', { name: 'Large' }));
    await settle();
    expect(saves(preview)).toEqual([{ widget: { size: 'l' } }]);
    expect(preview.settings.settings.widget).toMatchObject({ size: 'l' });
  });

  const seedAccount = (which: string, tweak?: (a: AccountView) => void) => (preview: Preview) => {
    seedSettings()(preview);
    if (SAMPLES_AVAILABLE) preview.account = sample<AccountView>('event', 'account-changed', which);
    tweak?.(preview.account);
  };

  it.skipIf(!SAMPLES_AVAILABLE)('a stale account shows the offline block, and a stale refresh warns', async () => {
    const preview = await openPage('#/settings/account', {}, seedAccount('personal'));
    expect(screen.getByText('Offline — showing the last known values')).toBeTruthy();
    expect(document.querySelector('.ql-sidebar')!.textContent).toContain('anna@example.com');
    preview.commands.account_refresh = () => preview.account;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(document.body.textContent).toContain("Couldn't refresh the account");
  });

  it.skipIf(!SAMPLES_AVAILABLE)('a team pool with nothing reserved has no reserved line and the shared-pool note', async () => {
    await openPage('#/settings/account', {}, seedAccount('signedIn', (a) => Object.assign(a.credits!, { purchased: 240, reserved: 0 })));
    expect(document.body.textContent).not.toContain('Reserved for recordings in progress');
    expect(document.body.textContent).toContain("Credits come from your team's shared pool.");
    expect(document.body.textContent).toContain('240 credits');
    expect(document.body.textContent).toContain('Team A');
  });

  it.skipIf(!SAMPLES_AVAILABLE)('a plan that ended yesterday is inactive with See plans and the ended date', async () => {
    await openPage('#/settings/account', {}, seedAccount('signedIn', (a) => (a.plan = { kind: 'pro', active: false, validUntil: '2026-12-16T09:00:00.000Z' })));
    expect(screen.getByText('Inactive')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'See plans' })).toBeTruthy();
    expect(document.body.textContent).toContain('Ended on Dec 16, 2026. Cloud needs an active Pro or Team plan.');
  });

  it.skipIf(!SAMPLES_AVAILABLE)('signing out while a take is processed gives the info toast and keeps the profile', async () => {
    const preview = await openPage('#/settings/account', {}, seedAccount('signedIn'));
    preview.commands.account_sign_out = () => {
      throw { code: 'busy', message: 'processing' };
    };
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    await settle();
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Sign out' }));
    await settle();
    expect(document.body.textContent).toContain('A recording is still processing');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(document.body.textContent).toContain('anna@example.com');
  });

  it('About shows the facts, the data folder, and checks for updates', async () => {
    const preview = await openPage('#/settings/about', {}, seedSettings());
    expect(document.body.textContent).toContain('Installed version:');
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(calls(preview, 'updates_check')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Open data folder' }));
    await settle();
    expect(calls(preview, 'app_open_external')).toEqual([{ target: 'dataFolder' }]);
  });

  it('a build without updates says so in both languages and offers no check, retry or automatic switch', async () => {
    const noUpdates = (tweak?: (settings: Record<string, Record<string, unknown>>) => void) => (preview: Preview) => {
      seedSettings(tweak)(preview);
      preview.info = { ...preview.info, updatesAvailable: false };
    };
    const preview = await openPage('#/settings/about', {}, noUpdates());
    expect(document.body.textContent).toContain("This build can't check for updates or install them.");
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
    expect(screen.queryByRole('switch', { name: 'Update automatically' })).toBeNull();
    expect(screen.queryByRole('checkbox', { name: 'Update automatically' })).toBeNull();
    expect(document.body.textContent).not.toContain('Try again later');
    expect(document.body.textContent).toContain('No updates in this build');
    expect(calls(preview, 'updates_check')).toHaveLength(0);
    endPage();
    await openPage('#/settings/about', {}, noUpdates((settings) => (settings.appearance.uiLanguage = 'hu')));
    expect(document.body.textContent).toContain('Ez a kiadás nem tud frissítéseket keresni és telepíteni.');
    expect(document.body.textContent).toContain('Frissítés nélküli kiadás');
  });
});
