// The take row that History and Home's recent activity share, and the marks
// and outcome toasts behind its actions.
import { Fragment, type ComponentChildren, type JSX } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { invoke, isIpcError } from '../../bridge/bridge';
import { useClient, useTexts } from '../../app/contexts';
import { engineLabel, formatClock, formatTakeTime, shortLanguage } from '../../format/format';
import { Badge, Button, Icon, IconButton, Tooltip, type BadgeTone, type IconName } from '../../kit';
import { tk, type TextKey } from '../../texts/texts';
import type { AccountView } from '../../state/types';
import { useToast } from '../../toasts/toast_area';
import './takes.css';

export type TakeStatus = 'recorded' | 'transcribing' | 'done' | 'failed';

export interface TakePolish {
  state: 'pending' | 'applied' | 'skipped';
  mode: 'prompt' | 'cleanup' | 'formal';
  reason: string | null;
  creditsCharged: number | null;
}

export interface Take {
  id: string;
  createdAt: string;
  status: TakeStatus;
  durationMs: number;
  words: number;
  preview: string;
  errorCode: string | null;
  audioAvailable: boolean;
  engine: 'cloud' | 'local';
  tier: string | null;
  language: string;
  delivery: 'pasted' | 'copied' | 'notInserted' | null;
  polish: TakePolish | null;
  originalPreview: string | null;
}

export interface TakePage {
  items: Take[];
  nextCursor: string | null;
  total: number;
}


/** A take that only waits for a cloud engine reads as recorded. */
export function shownStatus(take: Pick<Take, 'status' | 'errorCode'>): TakeStatus {
  return take.status === 'failed' && take.errorCode === 'cloud_not_connected' ? 'recorded' : take.status;
}

const blank = (text: string | null | undefined) => !text || text.trim() === '';

export function transcribable(take: Take): boolean {
  const status = shownStatus(take);
  return take.audioAvailable && blank(take.preview) && (status === 'recorded' || status === 'failed');
}

export function enhanceable(take: Take): boolean {
  return take.polish?.state === 'skipped' && !blank(take.originalPreview);
}

const SKIP_REASONS = ['empty', 'timeout', 'rejected', 'declined', 'too_long', 'unavailable', 'signInRequired', 'planRequired', 'insufficientCredits', 'offline', 'serviceUnavailable'];

/** A missing (or unknown) reason counts as "unavailable". */
export function skipReason(polish: TakePolish): string {
  return polish.reason && SKIP_REASONS.includes(polish.reason) ? polish.reason : 'unavailable';
}

/** Why "Enhance again" cannot run for this account, or null when it can. */
export function enhanceBlock(account: AccountView): TextKey | null {
  switch (account.cloudAccess) {
    case 'allowed':
      return null;
    case 'signInRequired':
      return account.available ? 'polishAccess.signInRequired' : 'polishAccess.unavailable.desc';
    case 'planRequired':
      return 'polishAccess.planRequired';
    case 'insufficientCredits':
      return 'cloudAccess.insufficientCredits';
    default:
      return 'cloudAccess.restricted';
  }
}

type Awaited = { kind: 'transcribe' | 'enhance'; after: number };

/**
 * The row actions' state: busy start calls, optimistic marks and the outcomes
 * awaited. Marks hold until the next answer of the list; an outcome is read
 * only from answers of loads started after its start call succeeded, so an
 * answer that was already on its way cannot report a stale status.
 */
export function useTakeActions(page: { items: Take[]; loadNo: number } | null, loadsStarted: () => number) {
  const { t } = useTexts();
  const toast = useToast();
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [marks, setMarks] = useState<Map<string, Partial<Take>>>(new Map());
  const awaited = useRef(new Map<string, Awaited>());
  const items = page?.items ?? null;

  // A new answer replaces the optimistic marks and settles awaited outcomes.
  useEffect(() => {
    if (!page) return;
    setMarks(new Map());
    for (const [id, wait] of [...awaited.current]) {
      if (page.loadNo <= wait.after) continue;
      const take = page.items.find((x) => x.id === id);
      if (!take) continue;
      if (wait.kind === 'transcribe') {
        const status = shownStatus(take);
        if (status === 'done') toast({ tone: 'success', title: t('take.transcribed') });
        else if (status === 'failed') toast({ tone: 'danger', title: t('take.transcribeFailed.title'), body: t('take.transcribeFailed.body') });
        else continue;
      } else {
        const state = take.polish?.state;
        if (state === 'applied') toast({ tone: 'success', title: t('take.enhanced.title'), body: t('take.enhanced.body') });
        else if (state === 'skipped' && take.polish) toast({ tone: 'warning', title: t('take.enhanceSkipped.title'), body: whyText(take.polish, t) });
        else continue;
      }
      awaited.current.delete(id);
    }
  }, [page]);

  const shown = items?.map((take) => {
    const mark = marks.get(take.id);
    return mark ? { ...take, ...mark, polish: mark.polish !== undefined ? mark.polish : take.polish } : take;
  });

  const withBusy = (id: string, on: boolean) =>
    setBusy((old) => {
      const next = new Set(old);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const restoreFocus = (button: HTMLElement | null, id: string, fallback: string) => {
    requestAnimationFrame(() => {
      const active = document.activeElement;
      if (active && active !== document.body) return;
      if (button?.isConnected) button.focus();
      else {
        const row = [...document.querySelectorAll<HTMLElement>('[data-take-id]')].find((el) => el.dataset.takeId === id);
        row?.querySelector<HTMLElement>(`[${fallback}]`)?.focus();
      }
    });
  };

  const transcribe = async (take: Take, button: HTMLElement | null) => {
    if (busy.has(take.id)) return;
    withBusy(take.id, true);
    try {
      await invoke('takes_retry', { id: take.id, tier: null });
      awaited.current.set(take.id, { kind: 'transcribe', after: loadsStarted() });
      setMarks((old) => {
        const current = items?.find((x) => x.id === take.id);
        if (current && !transcribable(current)) return old;
        return new Map(old).set(take.id, { status: 'transcribing', errorCode: null });
      });
    } catch (failure) {
      console.warn('Starting a transcription failed', failure);
      if (isIpcError(failure, 'unsupported', 'model_not_installed', 'engine_unavailable')) {
        toast({ tone: 'danger', title: t('take.transcribeUnavailable.title'), body: t('take.transcribeUnavailable.body') });
      } else if (isIpcError(failure, 'audio_missing')) {
        toast({ tone: 'danger', title: t('take.audioMissing.title'), body: t('take.audioMissing.body') });
      } else toast({ tone: 'danger', title: t('take.transcribeStartFailed') });
    } finally {
      withBusy(take.id, false);
      restoreFocus(button, take.id, 'data-status-badge');
    }
  };

  const enhance = async (take: Take, button: HTMLElement | null) => {
    if (busy.has(take.id)) return;
    withBusy(take.id, true);
    try {
      await invoke('takes_polish_retry', { id: take.id });
      awaited.current.set(take.id, { kind: 'enhance', after: loadsStarted() });
      setMarks((old) => (take.polish ? new Map(old).set(take.id, { polish: { ...take.polish, state: 'pending', reason: null } }) : old));
    } catch (failure) {
      console.warn('Starting AI Polish again failed', failure);
      toast({ tone: 'danger', title: t('take.enhanceStartFailed') });
    } finally {
      withBusy(take.id, false);
      restoreFocus(button, take.id, 'data-polish-badge');
    }
  };

  const copy = async (take: Take, variant: 'final' | 'original') => {
    try {
      await invoke('takes_copy', { id: take.id, variant });
      toast({ tone: 'success', title: t(variant === 'final' ? 'take.copied' : 'take.original.copied') });
    } catch (failure) {
      console.warn('Copying a take failed', failure);
      toast({ tone: 'danger', title: t('take.copyFailed') });
    }
  };

  return { items: shown ?? null, busy, transcribe, enhance, copy };
}

export type TakeActions = ReturnType<typeof useTakeActions>;

function whyText(polish: TakePolish, t: (k: TextKey) => string): string {
  return `${tk({ t }, `take.polish.why.${skipReason(polish)}`)} ${t('take.polish.kept')}`;
}

const STATUS_BADGE: Record<string, { tone: BadgeTone; icon?: IconName | 'spinner'; text: TextKey }> = {
  recorded: { tone: 'neutral', text: 'take.status.recorded' },
  transcribing: { tone: 'info', icon: 'spinner', text: 'take.status.transcribing' },
  done: { tone: 'success', icon: 'check', text: 'take.status.done' },
  failed: { tone: 'danger', icon: 'warning', text: 'take.status.failed' },
  pasted: { tone: 'success', icon: 'check', text: 'take.delivery.pasted' },
  copied: { tone: 'info', icon: 'clipboard', text: 'take.delivery.copied' },
  notInserted: { tone: 'neutral', icon: 'minus', text: 'take.delivery.notInserted' },
};

const PLACEHOLDER: Record<TakeStatus, TextKey> = {
  recorded: 'take.notTranscribed',
  transcribing: 'take.transcribingText',
  done: 'take.noTranscript',
  failed: 'take.failedText',
};

export function TakeRow({ take, actions, onDelete }: { take: Take; actions: TakeActions; onDelete?: (take: Take) => void }): JSX.Element {
  const { t, tn } = useTexts();
  const client = useClient();
  const [originalOpen, setOriginalOpen] = useState(false);
  const originalId = useId();
  const whyId = useId();
  const status = shownStatus(take);
  const busy = actions.busy.has(take.id);
  const polish = take.polish;
  const tx = useTexts();

  const badgeKey = status === 'done' && take.delivery ? take.delivery : status;
  const badge = STATUS_BADGE[badgeKey];
  const hideStatus = polish?.state === 'pending' && !take.delivery;
  const block = enhanceBlock(client.account);

  const meta: ComponentChildren[] = [formatTakeTime(take.createdAt, tx)];
  meta.push(<span class="ql-mono">{formatClock(take.durationMs)}</span>);
  if (take.words > 0) meta.push(tn('take.words', take.words));
  meta.push(`${engineLabel(take.engine, take.tier, tx)} · ${shortLanguage(take.language, tx)}`);
  if (polish?.creditsCharged) meta.push(tn('credits.count', polish.creditsCharged));

  let polishBadge: JSX.Element | null = null;
  if (polish?.state === 'pending') polishBadge = <Badge tone="info" icon="spinner" tabIndex={-1} data-polish-badge>{t('take.polish.pending')}</Badge>;
  else if (polish?.state === 'applied') polishBadge = <Badge tone="accent" icon="sparkles" tabIndex={-1} data-polish-badge>{tk({ t }, `take.polish.${polish.mode}`)}</Badge>;
  else if (polish?.state === 'skipped') {
    polishBadge = (
      <Tooltip placement="top" describes={false} content={whyText(polish, t)}>
        <span tabIndex={-1} data-polish-badge aria-describedby={whyId} class="ql-take-polish">
          <Badge tone="neutral" icon="info">
            {tk({ t }, (`take.polish.skipped.${polish.mode}`), { reason: tk({ t }, `take.polish.short.${skipReason(polish)}`) })}
          </Badge>
          <span id={whyId} class="ql-visually-hidden">{whyText(polish, t)}</span>
        </span>
      </Tooltip>
    );
  }

  const showOriginal = polish?.state === 'applied' && !blank(take.originalPreview);

  return (
    <li class="ql-take" data-take-id={take.id}>
      <div class="ql-take-main">
        <span class={`ql-take-tile ql-take-tile-${status}`} aria-hidden="true">
          {status === 'failed' ? <Icon name="warning" /> : <Icon name="waveform" />}
        </span>
        <div class="ql-take-text">
          <div class="ql-take-title">
            {blank(take.preview) ? (
              <span class="ql-take-placeholder">{t(PLACEHOLDER[status])}</span>
            ) : (
              <span lang={take.language !== 'auto' ? take.language : undefined}>{take.preview}</span>
            )}
          </div>
          <div class="ql-take-meta">
            {meta.map((part, i) => (
              <Fragment key={i}>
                {i > 0 && <span aria-hidden="true"> · </span>}
                <span>{part}</span>
              </Fragment>
            ))}
          </div>
        </div>
        <div class="ql-take-trailing">
          {transcribable(take) && (
            <Button size="sm" variant="secondary" loading={busy} onClick={(e) => void actions.transcribe(take, e.currentTarget as HTMLElement)}>
              {t('take.transcribe')}
            </Button>
          )}
          {enhanceable(take) && (
            <Tooltip
              placement="top"
              describes={false}
              content={
                <span>
                  <strong>{t('take.enhance')}</strong> {block ? t(block) : polish ? whyText(polish, t) : ''}
                </span>
              }
            >
              <Button
                size="sm"
                variant="secondary"
                icon="sparkles"
                loading={busy}
                aria-disabled={block ? 'true' : undefined}
                aria-describedby={block ? `${whyId}-block` : undefined}
                class={block ? 'ql-button-inert' : undefined}
                onClick={(e) => {
                  if (block) return;
                  void actions.enhance(take, e.currentTarget as HTMLElement);
                }}
              >
                {t('take.enhance')}
              </Button>
            </Tooltip>
          )}
          {block && enhanceable(take) && <span id={`${whyId}-block`} class="ql-visually-hidden">{t(block)}</span>}
          {showOriginal && (
            <Button size="sm" variant="ghost" icon={originalOpen ? 'eyeOff' : 'eye'} aria-expanded={originalOpen} aria-controls={originalId} onClick={() => setOriginalOpen((o) => !o)}>
              {t(originalOpen ? 'take.original.hide' : 'take.original.show')}
            </Button>
          )}
          {polishBadge}
          {!hideStatus && (
            <Badge tone={badge.tone} icon={badge.icon} tabIndex={-1} data-status-badge>
              {t(badge.text)}
            </Badge>
          )}
          {blank(take.preview) ? (
            <IconButton icon="copy" label={t('take.copyDisabled')} disabled />
          ) : (
            <IconButton icon="copy" label={t('take.copy')} onClick={() => void actions.copy(take, 'final')} />
          )}
          {onDelete && <IconButton icon="trash" label={t('take.delete')} onClick={() => onDelete(take)} />}
        </div>
      </div>
      {showOriginal && (
        <div id={originalId} class="ql-take-original" hidden={!originalOpen}>
          <div class="ql-take-original-label">{t('take.original')}</div>
          <p>{take.originalPreview}</p>
          <Button size="sm" variant="ghost" icon="copy" onClick={() => void actions.copy(take, 'original')}>
            {t('take.original.copy')}
          </Button>
        </div>
      )}
    </li>
  );
}
