// The Shortcuts page: the four binding rows and the troubleshooting section.
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke, subscribe } from '../../bridge/bridge';
import { Badge, Button, Icon, InlineStatus, KeyCaps, MenuButton, SettingsGroup, SettingsRow, StatusDot, Switch, type IconName } from '../../kit';
import { bindingCaps, bindingSentence, formatTakeTimeWithSeconds } from '../../format/format';
import type { BindingAction, BindingSlot, BindingsView, HookHealth } from '../../state/types';
import { tk, type TextContext } from '../../texts/texts';
import { useToast } from '../../toasts/toast_area';
import { useClient, useTexts } from '../../app/contexts';
import { PageHeader } from '../../app/frame';
import './shortcuts.css';
import { CaptureRows, pageCaptureText, type BindingWarning, type CapturedEvent, type RowState } from './capture';

export interface Preset {
  id: string;
  input: string;
  recommended: boolean;
}


/** Each warning's text with its other slot named, joined by blanks. */
export function warningsText(warnings: BindingWarning[], tx: TextContext): string {
  return warnings
    .map((w) => tk(tx, `binding.conflict.${w.kind}`, { action: w.otherAction ? tk(tx, `binding.${w.otherAction}`) : '' }))
    .join(' ');
}

/** The slowest callback in milliseconds with exactly two decimals. */
export function callbackText(us: number, lang: string): string {
  return `${new Intl.NumberFormat(lang, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(us / 1000)} ms`;
}

export function monitoringDown(state: string, hook: HookHealth): boolean {
  return state === 'hookUnavailable' || (!hook.keyboardInstalled && !hook.mouseInstalled);
}

const DICTATION_SLOTS: BindingAction[] = ['pushToTalk', 'pushToTalkAlternate', 'toggleRecording'];

export function ShortcutsPage(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const toast = useToast();
  const rows = useMemo(
    () =>
      new CaptureRows({
        invoke: (cmd, args) => invoke(cmd, args ?? {}),
        now: () => Date.now(),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        setBindings: (view) => client.setBindings(view),
      }),
    [client],
  );
  const [, bump] = useState(0);
  useEffect(() => {
    const stop = rows.subscribe(() => bump((n) => n + 1));
    return () => {
      stop();
      rows.dispose();
    };
  }, [rows]);
  useEffect(() => subscribe<CapturedEvent>('binding-captured', () => (e) => rows.onCaptured(e)), [rows]);

  const [presets, setPresets] = useState<Preset[] | null>(null);
  useEffect(() => {
    invoke<Preset[]>('bindings_presets').then(
      (list) => setPresets(Array.isArray(list) ? list : null),
      (failure: unknown) => console.warn('Loading binding presets failed', failure),
    );
  }, [client]);

  // While a row captures, the page hears keys before any control.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = rows.capturing();
      if (!action) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        rows.cancel(action);
        return;
      }
      const target = event.target as Element | null;
      const control = target?.closest?.('button, a, input, textarea, select, [role="menuitem"], [role="option"], [role="listbox"]');
      if (control && !control.closest('[data-capture-box]')) return;
      const input = pageCaptureText(event);
      if (input === null) return;
      event.preventDefault();
      event.stopPropagation();
      rows.takeKey(action, input);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [rows]);

  const { slots, paused, hook } = client.bindings;
  const down = monitoringDown(client.status.state, hook);
  const noDictation = !down && !slots.some((s) => DICTATION_SLOTS.includes(s.action) && s.input);
  const polishOn = Boolean((client.settings.polish as { enabled?: boolean } | undefined)?.enabled);

  const [reinstalling, setReinstalling] = useState(false);
  const reinstall = async () => {
    setReinstalling(true);
    try {
      const health = await invoke<HookHealth>('diag_hook_reinstall');
      if (!health || typeof health !== 'object') throw new Error('malformed hook health');
      client.setBindings((old) => ({ ...old, hook: health }));
      toast({ tone: 'success', title: t('trouble.reinstalled') });
    } catch (failure) {
      console.warn('Reinstalling hooks failed', failure);
      toast({ tone: 'danger', title: t('trouble.reinstallFailed') });
    } finally {
      setReinstalling(false);
    }
  };
  const setPaused = async (value: boolean, log: string) => {
    try {
      const view = await invoke<BindingsView>('bindings_set_paused', { paused: value });
      if (!view || !Array.isArray(view.slots)) throw new Error('malformed bindings view');
      client.setBindings(view);
    } catch (failure) {
      console.warn(log, failure);
      toast({ tone: 'danger', title: t('settings.saveFailed') });
    }
  };

  return (
    <div class="ql-page ql-shortcuts">
      <PageHeader page="shortcuts" />
      <div class="ql-page-banners">
        {down && (
          <InlineStatus
            tone="danger"
            title={t('shortcuts.hookDown.title')}
            body={t('shortcuts.hookDown.body')}
            actions={<Button loading={reinstalling} onClick={() => void reinstall()}>{t('shortcuts.hookDown.action')}</Button>}
          />
        )}
        {!down && paused && (
          <InlineStatus
            tone="warning"
            icon="pause"
            title={t('shortcuts.paused.title')}
            body={t('shortcuts.paused.body')}
            actions={<Button onClick={() => void setPaused(false, 'Resuming shortcuts failed')}>{t('status.action.resume')}</Button>}
          />
        )}
        {noDictation && <InlineStatus tone="warning" title={t('binding.noDictation')} />}
      </div>
      <section aria-labelledby="ql-shortcuts-list">
        <h2 id="ql-shortcuts-list" class="ql-visually-hidden">{t('shortcuts.list')}</h2>
        <div class="ql-binding-rows">
          {slots.map((slot) => (
            <BindingRow key={slot.action} slot={slot} rows={rows} state={rows.state(slot.action)} disabled={down} presets={slot.action === 'showWidget' ? null : presets} polishOn={polishOn} />
          ))}
        </div>
      </section>
      <Troubleshooting hook={hook} slots={slots} paused={paused} down={down} reinstalling={reinstalling} onReinstall={() => void reinstall()} onPause={(v) => void setPaused(v, 'Pausing shortcuts failed')} />
    </div>
  );
}

const SLOT_ICONS: Record<string, IconName> = {
  pushToTalk: 'microphone',
  pushToTalkAlternate: 'sparkles',
  toggleRecording: 'dottedCircle',
  showWidget: 'widget',
};

function description(action: BindingAction, polishOn: boolean): string {
  if (action === 'pushToTalkAlternate') return polishOn ? 'binding.pushToTalkAlternate.plain' : 'binding.pushToTalkAlternate.prompt';
  return `binding.${action}.desc`;
}

function BindingRow({ slot, rows, state, disabled, presets, polishOn }: { slot: BindingSlot; rows: CaptureRows; state: RowState; disabled: boolean; presets: Preset[] | null; polishOn: boolean }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const row = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const change = useRef<HTMLButtonElement>(null);
  const warnCancel = useRef<HTMLButtonElement>(null);
  const name = tk(tx, `binding.${slot.action}`);
  const capturing = state.kind === 'starting' || state.kind === 'capturing';

  // Focus follows the row's state when the focus is lost or inside the row.
  useLayoutEffect(() => {
    const active = document.activeElement;
    const lost = !active || active === document.body;
    if (!lost && !row.current?.contains(active)) return;
    if (capturing) box.current?.focus();
    else if (state.kind === 'warning') warnCancel.current?.focus();
    else if (state.kind === 'idle' || state.kind === 'blocked') change.current?.focus();
  }, [state.kind]);

  let status = '';
  if (state.kind === 'blocked' || state.kind === 'warning') status = `${bindingSentence(state.input, tx)}: ${warningsText(state.warnings, tx)}`;
  else if (state.kind === 'idle' && state.error) status = tk(tx, state.error);
  else if (state.kind === 'idle' && state.saved !== undefined) status = state.saved ? t('binding.captured', { binding: bindingSentence(state.saved, tx) }) : t('binding.cleared');

  const checking = state.kind === 'checking';
  return (
    <div class="ql-binding-row" ref={row} data-action={slot.action}>
      <div class="ql-binding-main">
        <span class="ql-binding-icon" aria-hidden="true"><Icon name={SLOT_ICONS[slot.action] ?? 'keyboard'} /></span>
        <div class="ql-binding-text">
          <h3>{name}</h3>
          <p>{tk(tx, description(slot.action, polishOn))}</p>
          {state.kind === 'idle' && state.error && <p class="ql-binding-error">{tk(tx, state.error)}</p>}
          {state.kind === 'blocked' && (
            <p class="ql-binding-error">
              <KeyCaps keys={bindingCaps(state.input, tx)} size="sm" /> {warningsText(state.warnings, tx)}
            </p>
          )}
          {state.kind === 'idle' && !state.error && slot.lastDetected && (
            <p class="ql-binding-last">{t('binding.lastDetected', { time: formatTakeTimeWithSeconds(slot.lastDetected, tx) })}</p>
          )}
        </div>
        <div class="ql-binding-controls">
          {capturing ? (
            <>
              <div class="ql-capture-box" tabIndex={0} ref={box} data-capture-box>
                {t('binding.capturing')}
              </div>
              <Button size="md" onClick={() => rows.cancel(slot.action)}>{t('common.cancel')}</Button>
            </>
          ) : (
            <>
              {slot.input ? <KeyCaps keys={bindingCaps(slot.input, tx)} /> : <span class="ql-binding-unset">{t('binding.notSet')}</span>}
              <Button ref={change} size="md" loading={checking} disabled={disabled} onClick={() => void rows.change(slot.action)}>{t('binding.change')}</Button>
              {slot.input && (
                <Button
                  size="md"
                  variant="ghost"
                  disabled={disabled || checking}
                  onClick={() => {
                    change.current?.focus();
                    void rows.save(slot.action, null, false);
                  }}
                >
                  {t('binding.clear')}
                </Button>
              )}
              {presets && presets.length > 0 && (
                <MenuButton
                  size="md"
                  variant="ghost"
                  icon="chevronDown"
                  align="end"
                  disabled={disabled || checking}
                  menuLabel={t('binding.presetsFor', { action: name })}
                  items={presets.map((p) => ({
                    key: p.id,
                    content: (
                      <span class="ql-preset">
                        <KeyCaps keys={bindingCaps(p.input, tx)} size="sm" />
                        {p.recommended && <Badge tone="accent">{t('binding.recommended')}</Badge>}
                      </span>
                    ),
                    onSelect: () => void rows.check(slot.action, p.input),
                  }))}
                >
                  {t('binding.presets')}
                </MenuButton>
              )}
            </>
          )}
          <span class="ql-binding-state">
            <StatusDot tone={slot.active && slot.input ? 'success' : 'idle'} />
            {t(slot.active && slot.input ? 'binding.active' : 'binding.inactive')}
          </span>
        </div>
      </div>
      {state.kind === 'warning' && (
        <InlineStatus
          tone="warning"
          title={<><KeyCaps keys={bindingCaps(state.input, tx)} size="sm" /> {warningsText(state.warnings, tx)}</>}
          actions={
            <>
              <Button ref={warnCancel} size="md" onClick={() => rows.dismiss(slot.action)}>{t('common.cancel')}</Button>
              <Button size="md" variant="primary" onClick={() => void rows.save(slot.action, state.input, true)}>{t('binding.useAnyway')}</Button>
            </>
          }
        />
      )}
      <div class="ql-visually-hidden" role="status" aria-live="polite">{status}</div>
    </div>
  );
}

function Troubleshooting({ hook, slots, paused, down, reinstalling, onReinstall, onPause }: { hook: HookHealth; slots: BindingSlot[]; paused: boolean; down: boolean; reinstalling: boolean; onReinstall: () => void; onPause: (v: boolean) => void }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const [open, setOpen] = useState(down);
  useEffect(() => {
    if (down) setOpen(true);
  }, [down]);
  const last = slots.filter((s) => s.input && s.lastDetected).sort((a, b) => (a.lastDetected! < b.lastDetected! ? 1 : a.lastDetected! > b.lastDetected! ? -1 : 0))[0];
  const working = (ok: boolean) => (
    <span class="ql-fact-value"><StatusDot tone={ok ? 'success' : 'error'} /> {t(ok ? 'trouble.working' : 'trouble.notWorking')}</span>
  );
  const selftest = hook.lastSelftestOk === true ? 'trouble.selftestOk' : hook.lastSelftestOk === false ? 'trouble.selftestFailed' : 'trouble.selftestNone';
  return (
    <details class="ql-trouble" open={open || down} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>{t('trouble.title')}</summary>
      <h3>{t('trouble.health')}</h3>
      <dl class="ql-facts">
        <dt>{t('trouble.keyboardHook')}</dt><dd>{working(hook.keyboardInstalled)}</dd>
        <dt>{t('trouble.mouseHook')}</dt><dd>{working(hook.mouseInstalled)}</dd>
        <dt>{t('trouble.selftest')}</dt><dd>{t(selftest)}</dd>
        <dt>{t('trouble.reinstalls')}</dt>
        <dd>{tx.num(hook.reinstalls)}{hook.lastReinstallReason ? ` · ${t('trouble.lastReason', { reason: hook.lastReinstallReason })}` : ''}</dd>
        <dt>{t('trouble.lostProbes')}</dt><dd>{tx.num(hook.lostProbes)}</dd>
        <dt>{t('trouble.callback')}</dt><dd class="ql-mono" data-callback>{callbackText(hook.maxCallbackUs, tx.lang)}</dd>
        <dt>{t('trouble.lastInput')}</dt>
        <dd>{last ? <><KeyCaps keys={bindingCaps(last.input!, tx)} size="sm" /> {formatTakeTimeWithSeconds(last.lastDetected!, tx)}</> : t('trouble.noInput')}</dd>
      </dl>
      <SettingsGroup>
        <SettingsRow title={t('trouble.reinstall')} description={t('trouble.reinstallDesc')} control={<Button loading={reinstalling} onClick={onReinstall}>{t('trouble.reinstall')}</Button>} />
        <SettingsRow
          title={t('trouble.pause')}
          description={t('trouble.pauseDesc')}
          control={(ids) => <Switch checked={paused} label={t('trouble.pause')} describedBy={ids.descriptionId} onChange={onPause} />}
        />
      </SettingsGroup>
    </details>
  );
}
