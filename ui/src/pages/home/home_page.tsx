// Home: the status card with live text and notice, the statistics and the five newest takes.
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge/bridge';
import { useEvent } from '../../bridge/use_event';
import { PageHeader, RouteLink } from '../../app/frame';
import { useClient, useRouter, useTexts } from '../../app/contexts';
import { routeHref } from '../../app/routes';
import { bindingCaps, bindingSentence, engineLabel, formatClock, formatDuration, shortLanguage } from '../../format/format';
import { Badge, Button, EmptyState, Icon, InlineStatus, KeyCaps, SkeletonRows, StatusDot, Tooltip, type DotTone } from '../../kit';
import type { ClientState } from '../../state/client_state';
import type { BindingsView, Status } from '../../state/types';
import { tk, type TextKey } from '../../texts/texts';
import { useToast } from '../../toasts/toast_area';
import { TakeRow, useTakeActions, type TakePage } from '../history/take_row';
import { LiveAnnouncer, type LiveRecord } from './live_announcer';
import './home.css';

export const TIMER_TICK_MS = 250;
export const RECENT_LIMIT = 5;

type Action = 'resume' | 'troubleshoot' | 'chooseMic' | 'setShortcut';

interface Presentation {
  dot: DotTone;
  title: TextKey;
  hint: TextKey;
  action?: Action;
}

/** The pushToTalk slot's input, else the status's pushToTalk. */
export function dictationKey(bindings: BindingsView, status: Status): string | null {
  return bindings.slots.find((s) => s.action === 'pushToTalk')?.input || status.pushToTalk || null;
}

export function presentation(status: Status, key: string | null): Presentation {
  switch (status.state) {
    case 'recording':
      return { dot: 'recording', title: 'status.recording', hint: 'status.hint.recording' };
    case 'processing':
      return { dot: 'processing', title: 'status.processing', hint: status.transcriptionAvailable ? 'status.hint.transcribing' : 'status.hint.processing' };
    case 'paused':
      return { dot: 'idle', title: 'status.paused', hint: 'status.hint.paused', action: 'resume' };
    case 'hookUnavailable':
      return { dot: 'warning', title: 'status.hookUnavailable', hint: 'status.hint.hookUnavailable', action: 'troubleshoot' };
    case 'error':
      return status.errorCode === 'mic_unavailable'
        ? { dot: 'warning', title: 'status.noMic', hint: 'status.hint.noMic', action: 'chooseMic' }
        : { dot: 'error', title: 'status.error', hint: 'status.hint.error', action: 'troubleshoot' };
    default:
      if (!key) return { dot: 'warning', title: 'status.ready', hint: 'status.hint.noBinding', action: 'setShortcut' };
      return status.transcriptionAvailable
        ? { dot: 'success', title: 'status.ready', hint: 'status.hint.ready' }
        : { dot: 'warning', title: 'status.readyNoText', hint: 'status.hint.ready' };
  }
}

export type NoticeKind = 'none' | 'cloud' | 'cloudNoTier' | 'tierMissing' | 'runtime';

export function noticeKind(client: Pick<ClientState, 'status' | 'engines'>): NoticeKind {
  const { status, engines } = client;
  if (status.transcriptionAvailable) return 'none';
  if (status.engine === 'cloud') return engines.tiers.some((tier) => tier.state === 'installed') ? 'cloud' : 'cloudNoTier';
  const tier = engines.tiers.find((x) => x.tierId === status.localTier);
  return tier?.state === 'installed' ? 'runtime' : 'tierMissing';
}

const ACTION_TEXT: Record<Action, TextKey> = {
  resume: 'status.action.resume',
  troubleshoot: 'status.action.troubleshoot',
  chooseMic: 'status.action.chooseMic',
  setShortcut: 'status.action.setShortcut',
};

/** `elapsedMs` plus the time since that status arrived, redrawn every 250 ms while recording. */
function ElapsedTimer({ client }: { client: ClientState }): JSX.Element {
  const { t } = useTexts();
  const [now, setNow] = useState(() => performance.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(performance.now()), TIMER_TICK_MS);
    return () => clearInterval(timer);
  }, []);
  const ms = (client.status.elapsedMs ?? 0) + Math.max(0, now - client.statusReceivedAt);
  return (
    <span class="ql-home-timer ql-mono" role="timer" aria-label={t('status.elapsed')}>
      {formatClock(ms)}
    </span>
  );
}

function LiveBox({ record, language }: { record: LiveRecord; language: string }): JSX.Element {
  const { t } = useTexts();
  const box = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [faded, setFaded] = useState(false);
  const { committed, tentative } = record;
  const gap = committed !== '' && tentative !== '' && !/\s$/.test(committed) && !/^\s/.test(tentative) ? ' ' : '';

  useLayoutEffect(() => {
    const follow = () => {
      const el = box.current;
      if (!el) return;
      const reduce = document.documentElement.dataset.motion === 'reduce';
      el.scrollTo?.({ top: el.scrollHeight, behavior: reduce ? 'auto' : 'smooth' });
      setFaded(el.scrollHeight - el.clientHeight >= 10);
    };
    follow();
    if (typeof ResizeObserver === 'undefined' || !content.current) return;
    const observer = new ResizeObserver(follow);
    observer.observe(content.current);
    return () => observer.disconnect();
  }, [committed, tentative]);

  return (
    <div class="ql-home-live">
      <div class="ql-home-live-label">{t('status.live.label')}</div>
      <div ref={box} class={`ql-home-live-box${faded ? ' ql-home-live-faded' : ''}`} lang={language !== 'auto' ? language : undefined}>
        <div ref={content}>
          {committed}
          {gap}
          {tentative && <em class="ql-home-live-tentative">{tentative}</em>}
        </div>
      </div>
    </div>
  );
}

const ACCESS_TITLE: Record<string, TextKey> = {
  signInRequired: 'cloudAccess.signInRequired',
  planRequired: 'cloudAccess.planRequired',
  insufficientCredits: 'cloudAccess.insufficientCredits',
  restricted: 'cloudAccess.restricted',
};

function Notice({ kind, client, onFocusTitle }: { kind: Exclude<NoticeKind, 'none'>; client: ClientState; onFocusTitle: () => void }): JSX.Element {
  const { t } = useTexts();
  const [saving, setSaving] = useState(false);
  const tier = tk({ t }, `tier.${client.status.localTier}`);
  const noAccess = (kind === 'cloud' || kind === 'cloudNoTier') && client.account.cloudAccess !== 'allowed';
  let title: string;
  let body: string;
  if (noAccess) {
    title = t(ACCESS_TITLE[client.account.cloudAccess]);
    body = t(kind === 'cloud' ? 'status.notice.cloudAccess.body' : 'status.notice.cloudAccessNoTier.body');
  } else if (kind === 'cloud' || kind === 'cloudNoTier') {
    title = t('status.notice.cloud.title');
    body = t(kind === 'cloud' ? 'status.notice.cloud.body' : 'status.notice.cloudNoTier.body');
  } else {
    title = tk({ t }, `status.notice.${kind}.title`, { tier });
    body = tk({ t }, `status.notice.${kind}.body`, { tier });
  }
  const useLocal = async () => {
    setSaving(true);
    const saved = await client.updateSettings({ voice: { engine: 'local' } });
    setSaving(false);
    if (saved) onFocusTitle();
  };
  const action =
    kind === 'cloud' ? (
      <Button size="sm" icon="cpu" loading={saving} onClick={() => void useLocal()}>
        {t('status.notice.useLocal')}
      </Button>
    ) : (
      <RouteLink href={routeHref('settings', 'voice')} class="ql-link">{t('status.notice.openVoice')}</RouteLink>
    );
  return <InlineStatus tone={kind === 'cloud' || kind === 'cloudNoTier' ? 'info' : 'warning'} live title={title} body={body} actions={action} />;
}

function StatusCard({ client, live }: { client: ClientState; live: LiveRecord | null }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const router = useRouter();
  const toast = useToast();
  const title = useRef<HTMLHeadingElement>(null);
  const focusPending = useRef(false);
  const { status } = client;
  const key = dictationKey(client.bindings, status);
  const shown = presentation(status, key);
  const kind = noticeKind(client);
  const polishOn = Boolean((client.settings.polish as { enabled?: boolean } | undefined)?.enabled);

  // Use Local worked: once the notice has gone, the focus goes to the title.
  useEffect(() => {
    if (focusPending.current && kind === 'none') {
      focusPending.current = false;
      title.current?.focus();
    }
  }, [kind]);

  const act = async (action: Action) => {
    if (action === 'resume') {
      try {
        client.setBindings(await invoke<BindingsView>('bindings_set_paused', { paused: false }));
      } catch (failure) {
        console.warn('Resuming shortcuts failed', failure);
        toast({ tone: 'danger', title: t('settings.saveFailed') });
      }
    } else router.navigate(action === 'chooseMic' ? routeHref('settings', 'voice') : routeHref('shortcuts'));
  };

  const engine = engineLabel(status.engine, status.engine === 'local' ? status.localTier : null, tx);
  const language = shortLanguage(status.language, tx);
  return (
    <section class="ql-home-card">
      <div class="ql-home-card-main">
        <StatusDot tone={shown.dot} />
        <div class="ql-home-card-text">
          <h2 ref={title} tabIndex={-1} aria-live="polite">{t(shown.title)}</h2>
          <p>{t(shown.hint)}</p>
        </div>
        {status.state === 'recording' && <ElapsedTimer client={client} />}
      </div>
      <div class="ql-home-card-row">
        {shown.action && (
          <Button size="sm" variant="secondary" onClick={() => void act(shown.action!)}>
            {t(ACTION_TEXT[shown.action])}
          </Button>
        )}
        {key && (
          <Tooltip describes={false} content={t('status.binding', { binding: bindingSentence(key, tx) })}>
            <span class="ql-home-chip" tabIndex={0}>
              <Icon name={key.startsWith('Mouse') ? 'mouse' : 'keyboard'} />
              <KeyCaps keys={bindingCaps(key, tx)} size="sm" />
              <span class="ql-visually-hidden">{t('status.binding', { binding: bindingSentence(key, tx) })}</span>
            </span>
          </Tooltip>
        )}
        <span class="ql-home-chip">
          <Icon name={status.engine === 'cloud' ? 'cloud' : 'cpu'} />
          <span aria-hidden="true">{engine} · {language}</span>
          <span class="ql-visually-hidden">{t('status.engineChip', { engine, language })}</span>
        </span>
        {polishOn && <Badge tone="accent">{t('status.autoEnhance')}</Badge>}
        <span class="ql-home-links">
          <RouteLink href={routeHref('shortcuts')} class="ql-link">{t('status.link.shortcut')}</RouteLink>
          <RouteLink href={routeHref('settings', 'voice')} class="ql-link">{t('status.link.engine')}</RouteLink>
        </span>
      </div>
      {live && (status.state === 'recording' || status.state === 'processing') && <LiveBox record={live} language={status.language} />}
      {kind !== 'none' && (
        <Notice
          kind={kind}
          client={client}
          onFocusTitle={() => {
            focusPending.current = true;
            if (noticeKind(client) === 'none') {
              focusPending.current = false;
              title.current?.focus();
            }
          }}
        />
      )}
    </section>
  );
}

function StatsGrid({ client }: { client: ClientState }): JSX.Element {
  const tx = useTexts();
  const { t, num } = tx;
  const { stats } = client;
  const tiles: [TextKey, string][] = [
    ['stats.words', num(stats.words)],
    ['stats.speakingTime', formatDuration(stats.speakingSeconds, tx)],
    ['stats.recordings', num(stats.recordings)],
    ['stats.averageWpm', t('stats.wpm', { n: num(Math.round(stats.averageWpm)) })],
  ];
  return (
    <section class="ql-home-stats-block">
      <h2 class="ql-visually-hidden">{t('stats.title')}</h2>
      <dl class="ql-home-stats">
        {tiles.map(([label, value]) => (
          <div key={label} class="ql-home-stat">
            <dt>{t(label)}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {stats.recordings === 0 && <p class="ql-home-stats-empty">{t('stats.empty')}</p>}
    </section>
  );
}

function RecentActivity({ client }: { client: ClientState }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const [data, setData] = useState<(TakePage & { loadNo: number }) | null>(null);
  const [state, setState] = useState<'loading' | 'ready' | 'error'>('loading');
  const requests = useRef(0);
  const actions = useTakeActions(data, () => requests.current);
  const key = dictationKey(client.bindings, client.status);

  const load = async (showLoading: boolean) => {
    const no = ++requests.current;
    if (showLoading) setState('loading');
    try {
      const page = await invoke<TakePage>('takes_list', { limit: RECENT_LIMIT });
      if (no !== requests.current) return;
      setData({ ...page, loadNo: no });
      setState('ready');
    } catch (failure) {
      if (no !== requests.current) return;
      console.warn('Loading recent takes failed', failure);
      // A failed reload keeps rows already shown.
      setState((was) => (was === 'ready' ? 'ready' : 'error'));
    }
  };
  useEffect(() => void load(true), []);
  useEvent('takes-changed', () => void load(false));

  const items = actions.items ?? [];
  let body: JSX.Element;
  if (state === 'error') {
    body = <EmptyState size="inline" variant="error" title={t('recent.error')} action={<Button onClick={() => void load(true)}>{t('common.retry')}</Button>} />;
  } else if (state === 'loading' && !data) {
    body = <SkeletonRows count={3} height={72} />;
  } else if (items.length === 0) {
    body = key ? (
      <EmptyState size="inline" title={t('recent.empty.title')} text={t('recent.empty.body', { binding: bindingSentence(key, tx) })} />
    ) : (
      <EmptyState
        size="inline"
        title={t('recent.empty.title')}
        text={t('recent.empty.noBinding')}
        action={<RouteLink href={routeHref('shortcuts')} class="ql-button ql-button-secondary ql-button-sm">{t('status.action.setShortcut')}</RouteLink>}
      />
    );
  } else {
    body = (
      <ul class="ql-take-list">
        {items.map((take) => <TakeRow key={take.id} take={take} actions={actions} />)}
      </ul>
    );
  }
  return (
    <section class="ql-page-block">
      <div class="ql-home-recent-head">
        <h2>{t('recent.title')}</h2>
        {items.length > 0 && <RouteLink href={routeHref('history')} class="ql-link">{t('recent.viewAll')}</RouteLink>}
      </div>
      {body}
    </section>
  );
}

export function HomePage(): JSX.Element {
  const client = useClient();
  const [live, setLive] = useState<LiveRecord | null>(null);
  const announcer = useRef<LiveAnnouncer | null>(null);
  const [announced, setAnnounced] = useState('');
  if (!announcer.current) announcer.current = new LiveAnnouncer(setAnnounced);
  useEffect(() => () => announcer.current?.dispose(), []);

  // A new take starts empty: the old text goes when the status becomes "recording".
  const state = client.status.state;
  const seenState = useRef(state);
  useLayoutEffect(() => {
    if (state === 'recording' && seenState.current !== 'recording') setLive(null);
    seenState.current = state;
  }, [client.status]);

  useEvent<LiveRecord>('live-text', (record) => {
    setLive(record);
    announcer.current?.push(record);
  });

  // Drop the record in the same render the new status arrives in.
  const shownLive = state === 'recording' && seenState.current !== 'recording' ? null : live;
  return (
    <div class="ql-page">
      <PageHeader page="home" />
      <StatusCard client={client} live={shownLive} />
      <div class="ql-visually-hidden" aria-live="polite">{announced}</div>
      <StatsGrid client={client} />
      <RecentActivity client={client} />
    </div>
  );
}
