// Settings, General: privacy, behaviour, AI Polish with the instruction editor, appearance.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Badge, Button, Dialog, SettingsGroup, SettingsRow, TextArea } from '../../kit';
import { useClient, useRouter, useTexts } from '../../app/contexts';
import { useToast } from '../../toasts/toast_area';
import { resolveTheme } from '../../theme/theme';
import type { TextContext } from '../../texts/texts';
import type { ClientState } from '../../state/client_state';
import { ListRow, openExternal, read, save, SegmentedRow, SwitchRow, tk } from './controls';
import { counterTone, hasForbiddenControl, INSTRUCTIONS_MAX, INSTRUCTIONS_WARN, instructionLength } from './instructions';

type Retention = 'forever' | '90d' | '30d';
const RETENTION_DAYS: Record<Retention, number> = { forever: Infinity, '90d': 90, '30d': 30 };

export function GeneralSection(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const [asking, setAsking] = useState<Retention | null>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const retention = (read<Retention>(client, 'privacy', 'historyRetention') ?? 'forever') as Retention;
  const chooseRetention = (next: Retention) => {
    if (RETENTION_DAYS[next] < RETENTION_DAYS[retention]) setAsking(next);
    else void save(client, 'privacy', 'historyRetention', next);
  };
  const polishOn = Boolean(read(client, 'polish', 'enabled'));
  const mode = read<string>(client, 'polish', 'mode') ?? 'prompt';
  const theme = read<string>(client, 'appearance', 'theme') ?? 'system';
  const shownMode = resolveTheme('system') === 'dark' ? t('theme.dark') : t('theme.light');

  return (
    <>
      <SettingsGroup title={t('general.privacy')}>
        <SwitchRow tx={tx} client={client} group="privacy" name="analyticsOptIn" title={t('general.analytics')} description={t('general.analytics.desc')} />
        <SwitchRow tx={tx} client={client} group="privacy" name="crashReportsOptIn" title={t('general.crash')} description={t('general.crash.desc')} />
        <ListRow
          tx={tx}
          title={t('general.retention')}
          description={t('general.retention.desc')}
          value={retention}
          options={(['forever', '90d', '30d'] as const).map((v) => ({ value: v, label: t(`general.retention.${v}`) }))}
          onChange={chooseRetention}
        />
      </SettingsGroup>
      <Dialog
        open={asking !== null}
        alert
        onClose={() => setAsking(null)}
        title={t('general.retention.confirmTitle', { days: asking ? RETENTION_DAYS[asking] : 0 })}
        description={t('general.retention.confirmBody', { days: asking ? RETENTION_DAYS[asking] : 0 })}
        closeLabel={t('common.close')}
        initialFocus={cancel}
        footer={
          <>
            <Button ref={cancel} onClick={() => setAsking(null)}>{t('common.cancel')}</Button>
            <Button
              variant="danger"
              onClick={() => {
                const next = asking!;
                setAsking(null);
                void save(client, 'privacy', 'historyRetention', next);
              }}
            >
              {t('general.retention.apply')}
            </Button>
          </>
        }
      />

      <SettingsGroup title={t('general.behaviour')}>
        <SwitchRow tx={tx} client={client} group="general" name="launchAtLogin" title={t('general.launchAtLogin')} description={t('general.launchAtLogin.desc')} />
        <SwitchRow tx={tx} client={client} group="general" name="startHidden" title={t('general.startHidden')} description={t('general.startHidden.desc')} />
        <SwitchRow tx={tx} client={client} group="general" name="recordingSounds" title={t('general.recordingSounds')} description={t('general.recordingSounds.desc')} unavailable />
        <ListRow
          tx={tx}
          unavailable
          title={t('general.pauseOtherAudio')}
          description={t('general.pauseOtherAudio.desc')}
          value={read<string>(client, 'general', 'pauseOtherAudio') ?? 'off'}
          options={['off', 'duck', 'mute', 'pauseMedia'].map((v) => ({ value: v, label: tk(tx, `general.pauseOtherAudio.${v}`) }))}
          onChange={(v) => void save(client, 'general', 'pauseOtherAudio', v)}
        />
        <SwitchRow tx={tx} client={client} group="general" name="copyOnly" title={t('general.copyOnly')} description={t('general.copyOnly.desc')} />
        <SwitchRow tx={tx} client={client} group="general" name="clipboardHistory" title={t('general.clipboardHistory')} description={t('general.clipboardHistory.desc')} />
      </SettingsGroup>

      <SettingsGroup title={t('general.polish')} note={t('general.polish.note')}>
        <SwitchRow tx={tx} client={client} group="polish" name="enabled" title={t('general.polish.enabled')} description={t('general.polish.enabled.desc')} />
        <SegmentedRow
          title={t('general.polish.mode')}
          description={tk(tx, `general.polish.${mode}.desc`)}
          value={mode}
          options={['prompt', 'cleanup', 'formal'].map((v) => ({ value: v, label: <span title={tk(tx, `general.polish.${v}.desc`)}>{tk(tx, `general.polish.${v}`)}</span> }))}
          onChange={(v) => void save(client, 'polish', 'mode', v)}
        />
        <AccessRow kind="polish" />
      </SettingsGroup>

      <SettingsGroup title={t('general.formatting')} note={polishOn ? undefined : t('general.instructions.polishOff')}>
        <InstructionEditor />
      </SettingsGroup>

      <SettingsGroup title={t('general.appearance')}>
        <fieldset class="ql-theme-cards">
          <legend class="ql-visually-hidden">{t('general.theme')}</legend>
          {(['dark', 'light', 'system'] as const).map((v) => (
            <label key={v} class={theme === v ? 'ql-theme-card ql-theme-card-checked' : 'ql-theme-card'}>
              <input type="radio" name="ql-theme" value={v} checked={theme === v} onChange={() => void save(client, 'appearance', 'theme', v, 'theme.saveFailed')} />
              <span class={`ql-theme-mini ql-theme-mini-${v}`} aria-hidden="true">
                <span class="ql-mini-bar" /><span class="ql-mini-side" /><span class="ql-mini-card" /><span class="ql-mini-dot" />
              </span>
              <span class="ql-theme-name">{t(`theme.${v}`)}</span>
              <span class="ql-theme-desc">{v === 'system' ? t('theme.system.desc', { mode: shownMode }) : t(`theme.${v}.desc`)}</span>
            </label>
          ))}
        </fieldset>
        <SegmentedRow
          title={t('general.uiLanguage')}
          description={t('general.uiLanguage.desc')}
          value={read<string>(client, 'appearance', 'uiLanguage') === 'hu' ? 'hu' : 'en'}
          options={[{ value: 'hu', label: t('uiLanguage.hu') }, { value: 'en', label: t('uiLanguage.en') }]}
          onChange={(v) => void save(client, 'appearance', 'uiLanguage', v)}
        />
      </SettingsGroup>
    </>
  );
}

/** What the cloud access of the account allows, with the way forward. */
export function AccessRow({ kind }: { kind: 'polish' | 'cloud' }): JSX.Element | null {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const toast = useToast();
  const access = client.account.cloudAccess;
  const prefix = kind === 'polish' ? 'polishAccess' : 'cloudAccess';
  if (access === 'allowed') {
    if (kind !== 'polish') return null;
    return (
      <SettingsRow title={t('general.polish.ready')} description={t('general.polish.ready.desc')} control={<Badge tone="info">{t('general.polish.usesCredits')}</Badge>} />
    );
  }
  const open = (target: string) => void openExternal(target, tx, toast);
  if (access === 'signInRequired') {
    const available = client.account.available;
    const busy = client.signIn.kind === 'starting' || client.signIn.kind === 'waiting';
    return (
      <SettingsRow
        title={tk(tx, `${prefix}.signInRequired`)}
        description={tk(tx, available ? `${prefix}.signInRequired.desc` : `${prefix}.unavailable.desc`)}
        control={available ? <Button icon="person" loading={busy} onClick={() => void client.beginSignIn()}>{t('sidebar.signIn')}</Button> : null}
      />
    );
  }
  const rows = {
    planRequired: { title: `${prefix}.planRequired`, button: 'account.seePlans', target: 'plansWeb' },
    insufficientCredits: { title: 'cloudAccess.insufficientCredits', button: 'credits.buy', target: 'creditsWeb' },
    restricted: { title: 'cloudAccess.restricted', button: 'cloudAccess.support', target: 'support' },
  } as const;
  const row = rows[access];
  return <SettingsRow title={tk(tx, row.title)} description={tk(tx, `${prefix}.${access}.desc`)} control={<Button onClick={() => open(row.target)}>{tk(tx, row.button)}</Button>} />;
}

const SAVED_MARK_MS = 2000;

function InstructionEditor(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const router = useRouter();
  const saved = read<string>(client, 'polish', 'customInstructions') ?? '';
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [mark, setMark] = useState(false);
  const markTimer = useRef<ReturnType<typeof setTimeout>>();
  const state = useRef({ draft, saved, saving });
  state.current = { draft, saved, saving };

  useEffect(() => {
    router.setGuard({
      isBlocking: () => (state.current.draft !== null && state.current.draft !== state.current.saved) || state.current.saving,
      discard: () => setDraft(null),
    });
    return () => {
      router.setGuard(null);
      clearTimeout(markTimer.current);
    };
  }, [router]);

  const text = draft ?? saved;
  const length = instructionLength(text);
  const over = length - INSTRUCTIONS_MAX;
  const control = hasForbiddenControl(text);
  const error = over > 0 ? t('general.instructions.over', { n: tx.num(over) }) : control ? t('general.instructions.control') : undefined;
  const canSave = draft !== null && draft !== saved && over <= 0 && !control && !saving;

  const doSave = async () => {
    if (!canSave) return;
    const sent = draft!;
    setSaving(true);
    const ok = await save(client, 'polish', 'customInstructions', sent, 'general.instructions.saveFailed');
    setSaving(false);
    if (!ok) return;
    setDraft((d) => (d === sent ? null : d));
    setMark(true);
    clearTimeout(markTimer.current);
    markTimer.current = setTimeout(() => setMark(false), SAVED_MARK_MS);
  };

  const tone = counterTone(length);
  const status = mark ? t('general.instructions.saved') : tone === 'warning' ? t('general.instructions.nearLimit') : tone === 'danger' ? t('general.instructions.overLimit') : '';
  return (
    <div class="ql-instructions">
      <TextArea
        rows={5}
        label={t('general.instructions')}
        hint={t('general.instructions.desc')}
        placeholder={t('general.instructions.placeholder')}
        value={text}
        error={error}
        counter={{ text: t('general.instructions.counter', { n: tx.num(length), max: tx.num(INSTRUCTIONS_MAX) }), tone }}
        onInput={(e) => {
          const value = (e.currentTarget as HTMLTextAreaElement).value;
          setDraft(value === saved ? null : value);
          setMark(false);
        }}
        onKeyDown={(e) => {
          if (e.ctrlKey && (e.key === 's' || e.key === 'S')) {
            e.preventDefault();
            void doSave();
          }
        }}
      />
      <div class="ql-instructions-footer">
        <span class="ql-instructions-state" data-instructions-state>
          {draft !== null && over <= 0
            ? `${t('general.instructions.unsaved')}${length >= INSTRUCTIONS_WARN ? ` · ${t('general.instructions.left', { n: tx.num(INSTRUCTIONS_MAX - length) })}` : ''}`
            : draft === null && mark
              ? `✓ ${t('general.instructions.saved')}`
              : ''}
        </span>
        <Button variant="ghost" disabled={draft === null || saving} onClick={() => setDraft(null)}>{t('common.discard')}</Button>
        <Button variant="primary" loading={saving} disabled={!canSave} onClick={() => void doSave()}>{t('common.save')}</Button>
      </div>
      <div class="ql-visually-hidden" role="status" aria-live="polite">{status}</div>
    </div>
  );
}

export type { ClientState, TextContext };
