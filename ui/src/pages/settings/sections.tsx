// Settings, Widget, Account and About.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, isIpcError } from '../../bridge/bridge';
import { Badge, Button, Dialog, Icon, InlineStatus, SettingsGroup, SettingsRow, Spinner } from '../../kit';
import { useClient, useTexts } from '../../app/contexts';
import { useToast } from '../../toasts/toast_area';
import { formatMediumDate, formatRelative, progressText } from '../../format/format';
import type { AccountView } from '../../state/types';
import type { ClientState } from '../../state/client_state';
import { canInstall } from '../../app/sidebar_buttons';
import { useFocusKeeper } from '../../app/focus_keeper';
import { openExternal, read, save, SegmentedRow, SwitchRow, tk } from './controls';

export function WidgetSection(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const toast = useToast();
  const [resetting, setResetting] = useState(false);
  const visibility = read<string>(client, 'widget', 'visibility') ?? 'always';
  const view = read<string>(client, 'widget', 'recordingView') ?? 'pill';
  const reset = async () => {
    setResetting(true);
    try {
      await invoke('widget_reset_position');
      toast({ tone: 'success', title: t('widget.resetDone') });
    } catch (failure) {
      console.warn('Resetting the widget position failed', failure);
      toast({ tone: 'danger', title: t('widget.resetFailed') });
    } finally {
      setResetting(false);
    }
  };
  return (
    <>
      <SettingsGroup title={t('widget.visibility')}>
        <SegmentedRow
          title={t('widget.visibility.row')}
          description={tk(tx, `widget.visibility.${visibility}.desc`)}
          value={visibility}
          options={['always', 'recording', 'hidden'].map((v) => ({ value: v, label: tk(tx, `widget.visibility.${v}`) }))}
          onChange={(v) => void save(client, 'widget', 'visibility', v)}
        />
        <SegmentedRow
          title={t('widget.recordingView.row')}
          description={tk(tx, `widget.recordingView.${view}.desc`)}
          value={view}
          options={['pill', 'icon'].map((v) => ({ value: v, label: tk(tx, `widget.recordingView.${v}`) }))}
          onChange={(v) => void save(client, 'widget', 'recordingView', v)}
        />
        <SwitchRow tx={tx} client={client} group="widget" name="hideInFullscreen" title={t('widget.hideInFullscreen')} description={t('widget.hideInFullscreen.desc')} />
      </SettingsGroup>
      <SettingsGroup title={t('widget.position')}>
        <SwitchRow tx={tx} client={client} group="widget" name="followCursor" title={t('widget.followCursor')} description={t('widget.followCursor.desc')} />
        <SwitchRow tx={tx} client={client} group="widget" name="lockPosition" title={t('widget.lockPosition')} description={t('widget.lockPosition.desc')} />
        <SettingsRow title={t('widget.reset')} description={t('widget.reset.desc')} control={<Button loading={resetting} onClick={() => void reset()}>{t('widget.reset')}</Button>} />
      </SettingsGroup>
      <SettingsGroup title={t('widget.size')}>
        <SegmentedRow
          title={t('widget.size.row')}
          description={t('widget.size.desc')}
          value={read<string>(client, 'widget', 'size') ?? 'm'}
          options={['s', 'm', 'l'].map((v) => ({ value: v, label: tk(tx, `widget.size.${v}`) }))}
          onChange={(v) => void save(client, 'widget', 'size', v)}
        />
      </SettingsGroup>
    </>
  );
}

export function AccountSection(): JSX.Element {
  const client = useClient();
  const account = client.account;
  const signedIn = account.signedIn && account.user !== null;
  const keeper = useFocusKeeper(`${signedIn}:${client.signIn.kind}`);
  return <div ref={keeper} class="ql-settings-stack">{signedIn ? <Profile account={account} /> : <SignInCard client={client} />}</div>;
}

function SignInCard({ client }: { client: ClientState }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const available = client.account.available;
  const signIn = client.signIn;
  return (
    <div class="ql-signin-card">
      <span class="ql-signin-tile" aria-hidden="true"><Icon name="person" size={20} /></span>
      <h3>{t(available ? 'signIn.card.title' : 'signIn.unavailable.title')}</h3>
      {available ? (
        <ol class="ql-signin-steps">
          <li>{t('signIn.step.browser')}</li>
          <li>{t('signIn.step.approve')}</li>
          <li>{t('signIn.step.return')}</li>
        </ol>
      ) : (
        <p>{t('signIn.unavailable.body')}</p>
      )}
      <p class="ql-signin-note">{t('signIn.card.note')}</p>
      {available &&
        (signIn.kind === 'waiting' ? (
          <div class="ql-signin-waiting" role="status">
            <Spinner />
            <div>
              <strong>{t('signIn.waiting')}</strong>
              <p>{t('signIn.waiting.body')}</p>
            </div>
            <Button aria-label={t('signIn.cancel')} onClick={() => client.cancelSignIn()}>{t('common.cancel')}</Button>
          </div>
        ) : signIn.kind === 'ended' ? (
          <InlineStatus
            tone="warning"
            title={t(`signIn.${signIn.outcome}.title`)}
            body={t(`signIn.${signIn.outcome}.body`)}
            actions={<Button variant="primary" onClick={() => void client.beginSignIn()}>{t('common.retry')}</Button>}
          />
        ) : (
          <Button variant="primary" loading={signIn.kind === 'starting'} onClick={() => void client.beginSignIn()}>{t('signIn.button')}</Button>
        ))}
    </div>
  );
}

const REDRAW_MS = 30_000;

function Profile({ account }: { account: AccountView }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const toast = useToast();
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [, redraw] = useState(0);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const timer = setInterval(() => redraw((n) => n + 1), REDRAW_MS);
    return () => clearInterval(timer);
  }, []);
  const open = (target: string) => void openExternal(target, tx, toast);
  const user = account.user!;
  const plan = account.plan;
  const credits = account.credits;
  const hasPlan = plan !== null && plan.kind !== 'none';

  let planDesc = '';
  if (!hasPlan) planDesc = t('account.plan.needed');
  else if (!plan.validUntil) planDesc = plan.active ? '' : t('account.plan.needed');
  else {
    const date = formatMediumDate(plan.validUntil, tx.lang);
    planDesc = plan.active ? t('account.plan.validUntil', { date }) : t('account.plan.ended', { date });
  }

  const signOut = async () => {
    setSigningOut(true);
    try {
      const view = await invoke<AccountView>('account_sign_out');
      if (view && typeof view === 'object') client.applyAccount(view);
      toast({ tone: 'success', title: t('account.signOut.done') });
    } catch (failure) {
      if (isIpcError(failure, 'busy')) toast({ tone: 'info', title: t('account.signOut.busy.title'), body: t('account.signOut.busy.body') });
      else {
        console.warn('Signing out failed', failure);
        toast({ tone: 'danger', title: t('account.signOut.failed.title'), body: t('account.signOut.failed.body') });
      }
    } finally {
      setSigningOut(false);
      setConfirming(false);
    }
  };

  const refresh = async () => {
    setRefreshing(true);
    const failed = () => toast({ tone: 'warning', title: t('account.refreshFailed.title'), body: t('account.refreshFailed.body') });
    try {
      const view = await invoke<AccountView>('account_refresh');
      if (!view || typeof view !== 'object') throw new Error('malformed account answer');
      client.applyAccount(view);
      if (view.stale) failed();
    } catch (failure) {
      console.warn('Refreshing the account failed', failure);
      failed();
    } finally {
      setRefreshing(false);
    }
  };

  return (
    <>
      {account.stale && <InlineStatus tone="warning" icon="signalOff" title={t('account.stale.title')} body={t('account.stale.body')} />}
      <SettingsGroup title={t('account.group')}>
        <div class="ql-settings-row ql-account-user">
          <span class="ql-avatar" aria-hidden="true">{user.initials}</span>
          <span class="ql-account-email">{user.email}</span>
          {user.emailVerified ? <Badge tone="success">{t('account.verified')}</Badge> : <Badge tone="warning">{t('account.unverified')}</Badge>}
          <Button onClick={() => open('accountWeb')}>{t('account.manage')}</Button>
          <Button onClick={() => setConfirming(true)}>{t('account.signOut')}</Button>
        </div>
        <SettingsRow
          title={t('account.plan.row')}
          description={planDesc || undefined}
          control={
            <span class="ql-account-plan">
              <strong>{tk(tx, `plan.${plan?.kind ?? 'none'}`)}</strong>
              {hasPlan && (plan.active ? <Badge tone="success">{t('account.plan.active')}</Badge> : <Badge tone="warning">{t('account.plan.inactive')}</Badge>)}
              {!(hasPlan && plan.active) && <Button onClick={() => open('plansWeb')}>{t('account.seePlans')}</Button>}
            </span>
          }
        />
      </SettingsGroup>
      <SettingsGroup
        title={t('credits.group')}
        actions={
          <>
            {credits && <span class="ql-account-updated">{t('account.updated', { when: formatRelative(credits.updatedAt, tx.lang) })}</span>}
            <Button variant="ghost" size="md" loading={refreshing} onClick={() => void refresh()}>{t('common.refresh')}</Button>
          </>
        }
        note={credits?.accountType === 'team' ? t('credits.note.team') : undefined}
      >
        {credits ? (
          <>
            <div class="ql-settings-row ql-credits-balance">
              <span class="ql-credits-figure">{tx.num(credits.available)}</span> <span>{tx.tn('credits.availableLabel', credits.available)}</span>
              <Button onClick={() => open('creditsWeb')}>{t('credits.buy')}</Button>
            </div>
            <dl class="ql-facts">
              <dt>{t('credits.allowance')}</dt>
              <dd>{credits.allowancePeriodEnd ? t('credits.allowance.renews', { credits: tx.tn('credits.count', credits.allowance), date: formatMediumDate(credits.allowancePeriodEnd, tx.lang) }) : tx.tn('credits.count', credits.allowance)}</dd>
              <dt>{t('credits.purchased')}</dt>
              <dd>{tx.tn('credits.count', credits.purchased)}</dd>
              {credits.reserved > 0 && (
                <>
                  <dt>{t('credits.reserved')}</dt>
                  <dd>{tx.tn('credits.count', credits.reserved)}</dd>
                </>
              )}
              {credits.accountType === 'team' && credits.teamName && (
                <>
                  <dt>{t('credits.team')}</dt>
                  <dd>{credits.teamName}</dd>
                </>
              )}
            </dl>
          </>
        ) : (
          <SettingsRow title={t('credits.none')} description={t('credits.none.desc')} control={<Button onClick={() => open('creditsWeb')}>{t('credits.buy')}</Button>} />
        )}
      </SettingsGroup>
      <Dialog
        open={confirming}
        alert
        onClose={() => setConfirming(false)}
        title={t('account.signOut.title')}
        description={t('account.signOut.body')}
        closeLabel={t('common.close')}
        initialFocus={cancel}
        footer={
          <>
            <Button ref={cancel} onClick={() => setConfirming(false)}>{t('common.cancel')}</Button>
            <Button variant="danger" loading={signingOut} onClick={() => void signOut()}>{t('account.signOut')}</Button>
          </>
        }
      />
    </>
  );
}

export function AboutSection(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const toast = useToast();
  const info = client.info;
  const phase = client.phase;
  let status = '';
  if (phase.kind === 'upToDate') status = t('about.updates.upToDate');
  else if (phase.kind === 'available') status = t('about.updates.available', { version: phase.update.version });
  else if (phase.kind === 'installing') {
    const p = phase.progress;
    status = p && p.total !== null && p.downloaded >= p.total ? t('about.updates.installing') : t('about.updates.downloading', { percent: p ? progressText(p.downloaded, p.total) : '' });
  } else if (phase.kind === 'failed') status = t('about.updates.failed');
  const installButton = canInstall(phase) || phase.kind === 'installing';
  const openFolder = async () => {
    try {
      await invoke('app_open_external', { target: 'dataFolder' });
    } catch (failure) {
      console.warn('Opening the data folder failed', failure);
      toast({ tone: 'danger', title: t('about.openFailed') });
    }
  };
  return (
    <>
      <SettingsGroup title={t('about.app')}>
        <dl class="ql-facts">
          <dt>{t('about.version')}</dt><dd class="ql-mono">{info.version}</dd>
          <dt>{t('about.channel')}</dt><dd>{tk(tx, `about.channel.${info.channel}`)}</dd>
          <dt>{t('about.os')}</dt><dd>{info.osBuild}</dd>
          <dt>{t('about.locale')}</dt><dd class="ql-mono">{info.locale}</dd>
        </dl>
      </SettingsGroup>
      <SettingsGroup title={t('about.updates')}>
        {info.updatesAvailable ? (
          <>
            <SettingsRow
              title={t('about.updates.current', { version: info.version })}
              description={<span aria-live="polite">{status}</span>}
              control={
                installButton ? (
                  <Button variant="primary" loading={phase.kind === 'installing'} onClick={() => void client.install()}>{t('about.updates.install')}</Button>
                ) : (
                  <Button loading={phase.kind === 'checking'} onClick={() => void client.check()}>{t('about.updates.check')}</Button>
                )
              }
            />
            <SwitchRow tx={tx} client={client} group="updates" name="autoCheck" title={t('about.updates.auto')} description={t('about.updates.auto.desc')} />
          </>
        ) : (
          // A build without an update configuration: nothing to check, nothing to retry.
          <SettingsRow title={t('about.updates.current', { version: info.version })} description={t('about.updates.unavailable')} control={null} />
        )}
      </SettingsGroup>
      <SettingsGroup title={t('about.data')}>
        <SettingsRow
          title={t('about.dataFolder')}
          description={<>{t('about.dataFolder.desc')} <span class="ql-mono">{info.dataDir}</span></>}
          control={<Button onClick={() => void openFolder()}>{t('about.openDataFolder')}</Button>}
        />
      </SettingsGroup>
      <SettingsGroup title={t('about.legal')}>
        <p class="ql-about-licence">{t('about.licence')}</p>
      </SettingsGroup>
    </>
  );
}
