// The sidebar's foot: the update button and the account button.
import type { JSX } from 'preact';
import { Button, Icon, IconButton, Spinner, Tooltip } from '../kit';
import { planLabel, progressText } from '../format/format';
import { tk } from '../texts/texts';
import type { UpdatePhase } from '../state/client_state';
import { useFocusKeeper } from './focus_keeper';
import { useClient, useRouter, useTexts } from './contexts';
import { routeHref } from './routes';


export function canInstall(phase: UpdatePhase): boolean {
  return phase.kind === 'available' || (phase.kind === 'failed' && phase.update !== null);
}

const UPDATE_TONE: Record<UpdatePhase['kind'], string | null> = {
  idle: null,
  checking: null,
  upToDate: 'success',
  available: 'accent',
  installing: 'accent',
  failed: 'danger',
};

export function UpdateButton({ collapsed }: { collapsed: boolean }): JSX.Element | null {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const phase = client.phase;
  const installable = canInstall(phase);
  const press = () => void (installable ? client.install() : client.check());
  const version = 'update' in phase && phase.update ? phase.update.version : client.info.version;
  if (!client.info.updatesAvailable) {
    // This build cannot update itself: the button says so and does nothing.
    if (collapsed) return null;
    return (
      <div role="group" aria-label={t('updates.sidebar')} class="ql-update">
        <button type="button" class="ql-update-button" disabled>
          <span class="ql-update-state"><span data-update-label>{t('updates.sidebar.unavailable')}</span></span>
          <span class="ql-update-version">v<span class="ql-mono">{version}</span></span>
        </button>
      </div>
    );
  }
  if (collapsed) {
    if (!installable) return null;
    const label = t('updates.sidebar.collapsed', { version });
    return <IconButton icon="download" label={label} tooltipPlacement="right" class="ql-update-collapsed" onClick={press} />;
  }
  const busy = phase.kind === 'checking' || phase.kind === 'installing';
  let label: string;
  if (phase.kind === 'installing') {
    const percent = phase.progress ? progressText(phase.progress.downloaded, phase.progress.total) : '';
    label = t('updates.sidebar.installing', { percent }).trim();
  } else label = tk(tx, `updates.sidebar.${phase.kind}`);
  const tone = UPDATE_TONE[phase.kind];
  return (
    <div role="group" aria-label={t('updates.sidebar')} class="ql-update">
      <button type="button" class="ql-update-button" disabled={busy} aria-busy={busy ? 'true' : undefined} onClick={press}>
        <span class="ql-update-state" aria-live="polite">
          {tone && <span class={`ql-dot ql-dot-${tone}`} aria-hidden="true" />}
          {busy && <Spinner />}
          <span data-update-label>{label}</span>
        </span>
        <span class="ql-update-version">v<span class="ql-mono">{version}</span></span>
      </button>
    </div>
  );
}

export function AccountButton({ collapsed }: { collapsed: boolean }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const router = useRouter();
  const account = client.account;
  const signIn = client.signIn;
  const state = account.signedIn && account.user ? 'signedIn' : !account.available ? 'unavailable' : signIn.kind === 'waiting' ? 'waiting' : signIn.kind === 'starting' ? 'starting' : 'signedOut';
  const keeper = useFocusKeeper(`${state}`);
  const openAccount = () => router.navigate(routeHref('settings', 'account'));
  const placement = collapsed ? 'right' : 'top';

  let content: JSX.Element;
  if (state === 'signedIn') {
    const user = account.user!;
    const detail = planLabel(account.plan, account.credits, tx);
    const announced = [user.email, detail, ...(account.stale ? [t('sidebar.offline')] : [])].join(', ');
    content = (
      <Tooltip placement={placement} describes={false} content={collapsed ? <span><strong>{user.email}</strong> {detail}</span> : user.email}>
        <button type="button" class="ql-account-button" aria-label={announced} onClick={openAccount}>
          <span class="ql-avatar" aria-hidden="true">{user.initials}</span>
          {!collapsed && (
            <span class="ql-account-text" aria-hidden="true">
              <span class="ql-account-name">{user.email}</span>
              <span class="ql-account-detail">{account.stale && <span class="ql-offline-mark" data-offline><Icon name="signalOff" size={12} /></span>}{detail}</span>
            </span>
          )}
        </button>
      </Tooltip>
    );
  } else if (state === 'waiting') {
    content = collapsed ? (
      <Tooltip placement="right" describes={false} content={t('signIn.waiting')}>
        <button type="button" class="ql-account-button" aria-label={t('signIn.waiting')} aria-busy="true" onClick={openAccount}>
          <span class="ql-avatar"><Spinner /></span>
        </button>
      </Tooltip>
    ) : (
      <div class="ql-account-waiting" role="status">
        <Spinner />
        <span>{t('signIn.waiting')}</span>
        <Button size="sm" variant="ghost" aria-label={t('signIn.cancel')} onClick={() => client.cancelSignIn()}>{t('common.cancel')}</Button>
      </div>
    );
  } else {
    const unavailable = state === 'unavailable';
    const detail = t(unavailable ? 'sidebar.unavailable' : 'sidebar.signIn.detail');
    const button = (
      <button
        type="button"
        class="ql-account-button"
        disabled={unavailable || state === 'starting'}
        aria-busy={state === 'starting' ? 'true' : undefined}
        aria-label={unavailable ? t('signIn.unavailable.title') : `${t('sidebar.signIn')}, ${detail}`}
        onClick={() => void client.beginSignIn()}
      >
        <span class="ql-avatar" aria-hidden="true">{state === 'starting' ? <Spinner /> : <Icon name="person" />}</span>
        {!collapsed && (
          <span class="ql-account-text" aria-hidden="true">
            <span class="ql-account-name">{t('sidebar.signIn')}</span>
            <span class="ql-account-detail">{detail}</span>
          </span>
        )}
      </button>
    );
    content = collapsed ? <Tooltip placement="right" describes={false} content={t('sidebar.signIn')}>{button}</Tooltip> : button;
  }
  return <div ref={keeper} class="ql-sidebar-account">{content}</div>;
}
