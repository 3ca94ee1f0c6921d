// Settings, Voice: engine and language, the local tiers, the microphone and its advanced settings.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, isIpcError } from '../../bridge/bridge';
import { Badge, Button, Dialog, Icon, IconButton, type IconName, InlineStatus, Select, SettingsGroup, SettingsRow, SkeletonRows, StatusDot } from '../../kit';
import { useClient, useTexts } from '../../app/contexts';
import { useToast } from '../../toasts/toast_area';
import { formatSize, languageName, realtimeFactorText } from '../../format/format';
import type { EnginesState, TierState } from '../../state/types';
import type { TextContext } from '../../texts/texts';
import { DICTATION_LANGUAGES } from '../../state/languages';
import { ListRow, read, SegmentedRow, SwitchRow, tk } from './controls';
import { AccessRow } from './general';

const STATE_ICONS: Partial<Record<TierState['state'], IconName | 'spinner'>> = { installed: 'check', queued: 'clock', verifying: 'spinner' };

export interface CatalogRow {
  id: string;
  kind: 'local' | 'cloud';
  sizeBytes: number | null;
  speedHint: number;
  accuracyHint: number;
  live: boolean;
  languages: string[];
  detectsLanguage: boolean;
  beta: boolean;
  minRamGb: number | null;
}

export interface DeviceList {
  devices: { id: string; name: string; isDefault: boolean; kind: string }[];
  defaultId: string | null;
  activeId: string | null;
}

const TIER_ORDER = ['local-english', 'local-live', 'local-lite', 'local-standard', 'local-pro'];

export function supports(row: CatalogRow, language: string): boolean {
  if (row.detectsLanguage) return true;
  if (language === 'auto') return row.languages.length > 1;
  return row.languages.includes(language);
}

export function tierStatus(engines: EnginesState, id: string): TierState {
  return engines.tiers.find((t) => t.tierId === id) ?? { tierId: id, state: 'notInstalled', bytesDone: 0, bytesTotal: 0, isDefault: false, loaded: false, inUse: false, becomesDefault: false, errorCode: null };
}

/** The returned row replaces its own; a default row takes the default from the others. */
export function mergeTier(engines: EnginesState, tier: TierState): EnginesState {
  const found = engines.tiers.some((t) => t.tierId === tier.tierId);
  let tiers = found ? engines.tiers.map((t) => (t.tierId === tier.tierId ? tier : t)) : [...engines.tiers, tier];
  if (tier.isDefault) tiers = tiers.map((t) => (t.tierId === tier.tierId ? t : { ...t, isDefault: false }));
  return { ...engines, tiers };
}

/** Whole minutes offered, with the stored one added when it is not among them. */
export function minuteOptions(base: number[], stored: number | undefined): number[] {
  const list = [...base];
  if (stored !== undefined && Number.isFinite(stored) && !list.includes(stored)) list.push(stored);
  return list.sort((a, b) => a - b);
}

export function openDownload(tier: TierState): boolean {
  return ['queued', 'downloading', 'paused', 'verifying'].includes(tier.state) || (tier.state === 'failed' && tier.bytesDone < tier.bytesTotal);
}

/** The disk-full text's size: the bytes still missing plus a tenth. */
export function diskNeeded(tier: TierState): number {
  const missing = Math.max(0, tier.bytesTotal - tier.bytesDone);
  return missing + missing / 10;
}

const DOWNLOAD_ERRORS = ['network_offline', 'disk_full', 'integrity_failed', 'service_unavailable', 'model_download_failed'];

function languageOptions(tx: TextContext, tierRow: CatalogRow | undefined): { value: string; label: string }[] {
  const name = (code: string) => (code === 'auto' ? tx.t('voice.language.auto') : languageName(code, tx.lang, true));
  const rest = DICTATION_LANGUAGES.filter((c) => c !== 'en').sort((a, b) => name(a).localeCompare(name(b), tx.lang));
  return ['auto', 'en', ...rest].map((code) => ({
    value: code,
    label: tierRow && !supports(tierRow, code) ? tx.t('voice.language.unsupported', { language: name(code), tier: tk(tx, `tier.${tierRow.id}`) }) : name(code),
  }));
}

export function VoiceSection(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const [catalog, setCatalog] = useState<CatalogRow[] | 'loading' | 'error'>('loading');
  const load = () => {
    setCatalog('loading');
    invoke<CatalogRow[]>('engines_catalog').then(
      (rows) => {
        if (!Array.isArray(rows)) {
          console.warn('Loading the engine catalogue failed', 'not a list');
          setCatalog('error');
          return;
        }
        setCatalog(rows.filter((r) => r && r.kind === 'local').sort((a, b) => rank(a.id) - rank(b.id)));
      },
      (failure: unknown) => {
        console.warn('Loading the engine catalogue failed', failure);
        setCatalog('error');
      },
    );
    invoke<EnginesState>('engines_local_status').then(
      (state) => {
        if (state && Array.isArray(state.tiers)) client.acceptEngines(state);
        else console.warn('Refreshing the local engine status failed', 'malformed answer');
      },
      (failure: unknown) => console.warn('Refreshing the local engine status failed', failure),
    );
  };
  useEffect(load, []);
  const engine = read<string>(client, 'voice', 'engine') ?? 'local';
  const language = read<string>(client, 'voice', 'language') ?? 'hu';
  const localTier = read<string>(client, 'voice', 'localTier') ?? '';
  const rows = Array.isArray(catalog) ? catalog : [];
  const defaultRow = rows.find((r) => r.id === localTier);
  return (
    <>
      <SettingsGroup title={t('voice.engine')}>
        <SegmentedRow
          title={t('voice.engine.row')}
          description={t(engine === 'cloud' ? 'voice.engine.cloudDesc' : 'voice.engine.localDesc')}
          value={engine}
          options={[
            { value: 'cloud', label: <span class="ql-segment-label" title={t('voice.engine.notConnected')}><Icon name="cloud" />{t('voice.engine.cloud')} <Badge>{t('voice.engine.notConnected')}</Badge></span> },
            { value: 'local', label: <span class="ql-segment-label"><Icon name="cpu" />{t('voice.engine.local')}</span> },
          ]}
          onChange={(v) => void client.updateSettings({ voice: { engine: v } })}
        />
        <AccessRow kind="cloud" />
        <ListRow tx={tx} title={t('voice.language.row')} description={t('voice.language.desc')} value={language} options={languageOptions(tx, defaultRow)} onChange={(v) => void client.updateSettings({ voice: { language: v } })} />
        <SwitchRow tx={tx} client={client} group="voice" name="techTerms" title={t('voice.techTerms')} description={t('voice.techTerms.desc')} />
      </SettingsGroup>
      <LocalEngines catalog={catalog} rows={rows} language={language} localTier={localTier} onRetry={load} />
      <Microphone />
      <Advanced />
    </>
  );
}

function rank(id: string): number {
  const i = TIER_ORDER.indexOf(id);
  return i < 0 ? TIER_ORDER.length : i;
}

function LocalEngines({ catalog, rows, language, localTier, onRetry }: { catalog: CatalogRow[] | 'loading' | 'error'; rows: CatalogRow[]; language: string; localTier: string; onRetry: () => void }): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const toast = useToast();
  const engines = client.engines;
  const [making, setMaking] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const group = useRef<HTMLDivElement>(null);
  const keep = useRef<HTMLButtonElement>(null);
  const reloadButton = useRef<HTMLButtonElement>(null);
  const [focusReload, setFocusReload] = useState(false);
  // After an unload the focus goes to Reload, once the busy buttons are enabled again.
  useEffect(() => {
    if (!focusReload || busy !== null) return;
    setFocusReload(false);
    reloadButton.current?.focus();
  }, [focusReload, busy]);
  const focusRow = (id: string) => group.current?.querySelector<HTMLElement>(`[data-tier="${id}"] input`)?.focus();
  const tierName = (id: string) => tk(tx, `tier.${id}`);
  const langName = (code: string) => (code === 'auto' ? t('voice.language.auto') : languageName(code, tx.lang));
  const best = language === 'en' ? 'local-english' : rows.some((r) => r.id === 'local-standard') ? 'local-standard' : null;
  const bestRow = rows.find((r) => r.id === best);
  const stateDefault = engines.tiers.find((x) => x.isDefault)?.tierId ?? null;
  const checked = making ?? stateDefault;
  const defaultRow = rows.find((r) => r.id === localTier);

  const setDefault = async (id: string, focus: boolean) => {
    setMaking(id);
    try {
      const tier = await invoke<TierState>('engines_local_control', { tierId: id, action: 'setDefault' });
      if (tier && typeof tier.tierId === 'string') client.setEngines((old) => mergeTier(old, tier));
      if (focus) group.current?.querySelector<HTMLElement>(`[data-tier="${id}"] input`)?.focus();
    } catch (failure) {
      console.warn('Setting the default tier failed', failure);
      toast({ tone: 'danger', title: t('engines.setDefaultFailed') });
    } finally {
      setMaking(null);
    }
  };
  const control = async (id: string, action: string) => {
    setBusy(`${id}:${action}`);
    try {
      const tier = action === 'download' ? await invoke<TierState>('engines_local_download', { tierId: id }) : await invoke<TierState>('engines_local_control', { tierId: id, action });
      if (tier && typeof tier.tierId === 'string') client.setEngines((old) => mergeTier(old, tier));
      if (action === 'delete') toast({ tone: 'success', title: t('engines.deleted', { tier: tierName(id) }) });
    } catch (failure) {
      console.warn(`Tier download action ${action} failed`, failure);
      if (action === 'delete') toast({ tone: 'danger', title: t(isIpcError(failure, 'busy') ? 'engines.inUse' : 'engines.deleteFailed') });
      else toast({ tone: 'danger', title: t(action === 'download' ? 'engines.downloadFailed' : 'engines.controlFailed') });
    } finally {
      setBusy(null);
    }
  };

  let mismatch: JSX.Element | null = null;
  if (defaultRow && !supports(defaultRow, language)) {
    const offers = ['local-standard', 'local-live'].filter((id) => {
      const row = rows.find((r) => r.id === id);
      return id !== localTier && row && supports(row, language) && tierStatus(engines, id).state === 'installed';
    });
    mismatch = (
      <InlineStatus
        tone="warning"
        live
        title={language === 'auto' ? t('engines.mismatch.auto.title', { tier: tierName(localTier) }) : t('engines.mismatch.title', { tier: tierName(localTier), language: langName(language) })}
        body={t(language === 'auto' ? 'engines.mismatch.auto.body' : 'engines.mismatch.body')}
        actions={offers.map((id) => (
          <Button key={id} size="md" loading={making === id} disabled={making !== null && making !== id} onClick={() => void setDefault(id, true)}>
            {t('engines.mismatch.use', { tier: tierName(id) })}
          </Button>
        ))}
      />
    );
  }

  const runtime = engines.runtime;
  const loaded = engines.tiers.find((x) => x.loaded);
  const summary = runtime.device
    ? [t(runtime.device === 'gpu' ? 'engines.runtime.gpu' : 'engines.runtime.cpu'), loaded ? t('engines.runtime.loaded', { tier: tierName(loaded.tierId) }) : '', runtime.realtimeFactor !== null ? realtimeFactorText(runtime.realtimeFactor, tx) : '']
        .filter(Boolean)
        .join(' · ')
    : t('engines.runtime.idle');
  const runtimeAction = async (action: 'unload' | 'reload') => {
    setBusy(`runtime:${action}`);
    try {
      const next = await invoke<EnginesState['runtime']>('engines_local_runtime_action', { action });
      if (!next || typeof next !== 'object') throw new Error('malformed runtime answer');
      client.setEngines((old) => ({ ...old, runtime: next }));
      if (action === 'unload') setFocusReload(true);
    } catch (failure) {
      console.warn(`Local runtime ${action} failed`, failure);
      toast({ tone: 'danger', title: t('engines.runtime.failed') });
    } finally {
      setBusy(null);
    }
  };

  return (
    <SettingsGroup title={t('engines.title')} note={Array.isArray(catalog) ? t('engines.speedNote') : undefined}>
      {catalog === 'loading' && <SkeletonRows count={3} height={40} />}
      {catalog === 'error' && <InlineStatus tone="danger" title={t('engines.error')} actions={<Button onClick={onRetry}>{t('common.retry')}</Button>} />}
      {Array.isArray(catalog) && (
        <>
          {mismatch}
          {!engines.downloadsAvailable && <InlineStatus tone="info" icon="download" title={t('engines.downloads.title')} body={t('engines.downloads.body')} />}
          <div ref={group}>
            <fieldset class="ql-tiers">
              <legend class="ql-visually-hidden">{t('engines.legend')}</legend>
              {rows.map((row) => {
                const status = tierStatus(engines, row.id);
                const open = openDownload(status);
                const installed = status.state === 'installed';
                const size = formatSize(row.sizeBytes ?? status.bytesTotal, tx.lang);
                const pct = status.bytesTotal > 0 ? Math.floor((status.bytesDone * 100) / status.bytesTotal) : 0;
                const err = status.errorCode && DOWNLOAD_ERRORS.includes(status.errorCode) ? status.errorCode : 'model_download_failed';
                return (
                  <div class="ql-tier-row" key={row.id} data-tier={row.id}>
                    <input type="radio" name="ql-tier" aria-label={tierName(row.id)} checked={checked === row.id} disabled={!installed && !engines.downloadsAvailable} onChange={() => void setDefault(row.id, false)} />
                    <div class="ql-tier-text">
                      <div class="ql-tier-title">
                        <strong>{tierName(row.id)}</strong>
                        {row.id === best && <Badge tone="accent">{t('engines.recommended')}</Badge>}
                        {row.live && row.id !== best && supports(row, language) && (!bestRow || !bestRow.live) && <Badge tone="accent">{t('engines.recommended.live')}</Badge>}
                        {checked === row.id && <Badge tone="info" icon="check">{t('engines.default')}</Badge>}
                        {row.live && <Badge tone="accent">{t('engines.badge.live')}</Badge>}
                        {row.beta && <Badge>{t('engines.badge.beta')}</Badge>}
                        {row.languages.length === 1 ? <Badge>{t('engines.languages.only', { language: langName(row.languages[0]) })}</Badge> : row.languages.length > 1 ? <Badge>{tx.tn('engines.languages', row.languages.length)}</Badge> : null}
                      </div>
                      <p>{tk(tx, `engines.tier.${row.id}.desc`, { ram: row.minRamGb ?? '' })}</p>
                      <p class="ql-tier-facts">
                        {[size, tk(tx, `engines.speed.${row.speedHint}`), tk(tx, `engines.accuracy.${row.accuracyHint}`), row.detectsLanguage ? t('engines.detectsLanguage') : '', row.live ? '' : t('engines.afterRelease')].filter(Boolean).join(' · ')}
                      </p>
                      {status.inUse && <p>{t('engines.inUse')}</p>}
                      {open && status.state === 'failed' && (
                        <p class="ql-tier-error" data-download-error>{tk(tx, `engines.downloadError.${err}`, { size: formatSize(diskNeeded(status), tx.lang) })}</p>
                      )}
                      {open && status.state !== 'failed' && (
                        <div class="ql-tier-progress">
                          <progress aria-label={t('engines.progress.label', { tier: tierName(row.id) })} max={status.bytesTotal || 1} value={status.state === 'verifying' ? undefined : status.bytesDone} />
                          {status.state !== 'verifying' && (
                            <span>{status.state === 'paused' ? t('engines.progress.paused', { pct }) : t('engines.progress', { pct, done: formatSize(status.bytesDone, tx.lang), total: formatSize(status.bytesTotal, tx.lang) })}</span>
                          )}
                        </div>
                      )}
                      {status.state === 'failed' && !open && <p>{t('engines.failed.body')}</p>}
                      {status.state === 'notInstalled' && status.becomesDefault && <p>{t('engines.becomesDefault')}</p>}
                    </div>
                    <div class="ql-tier-actions">
                      <Badge tone={installed ? 'success' : status.state === 'failed' ? 'danger' : status.state === 'downloading' || status.state === 'verifying' ? 'info' : 'neutral'} icon={STATE_ICONS[status.state]}>{tk(tx, `engines.state.${status.state}`)}</Badge>
                      {status.state === 'notInstalled' && (
                        <Button size="md" disabled={!engines.downloadsAvailable} loading={busy === `${row.id}:download`} onClick={() => void control(row.id, 'download')}>{t('engines.download', { size })}</Button>
                      )}
                      {open && status.state === 'downloading' && <Button size="md" onClick={() => void control(row.id, 'pause')}>{t('engines.pause')}</Button>}
                      {open && status.state === 'paused' && <Button size="md" onClick={() => void control(row.id, 'resume')}>{t('engines.resume')}</Button>}
                      {open && status.state === 'failed' && <Button size="md" onClick={() => void control(row.id, 'resume')}>{t('engines.retry')}</Button>}
                      {open && (status.state !== 'failed' || status.bytesDone > 0) && status.state !== 'verifying' && (
                        <Button size="md" variant="ghost" aria-label={t('engines.cancelDownload.label', { tier: tierName(row.id) })} onClick={() => void control(row.id, 'cancel')}>{t('engines.cancelDownload')}</Button>
                      )}
                      {(installed || (status.state === 'failed' && !open)) && (
                        <Button size="md" variant="ghost" disabled={status.inUse} aria-label={t('engines.delete.label', { tier: tierName(row.id) })} onClick={() => setDeleting(row.id)}>{t('common.delete')}</Button>
                      )}
                    </div>
                  </div>
                );
              })}
            </fieldset>
          </div>
          <Dialog
            open={deleting !== null}
            alert
            onClose={() => {
              const id = deleting;
              setDeleting(null);
              if (id) focusRow(id);
            }}
            title={deleting ? t('engines.delete.title', { tier: tierName(deleting) }) : ''}
            description={deleting ? t('engines.delete.body', { size: formatSize(rows.find((r) => r.id === deleting)?.sizeBytes ?? tierStatus(engines, deleting).bytesTotal, tx.lang) }) : ''}
            closeLabel={t('common.close')}
            initialFocus={keep}
            footer={
              <>
                <Button ref={keep} onClick={() => { const id = deleting; setDeleting(null); if (id) focusRow(id); }}>{t('common.cancel')}</Button>
                <Button
                  variant="danger"
                  loading={deleting !== null && busy === `${deleting}:delete`}
                  onClick={async () => {
                    const id = deleting!;
                    await control(id, 'delete');
                    setDeleting(null);
                    focusRow(id);
                  }}
                >
                  {t('common.delete')}
                </Button>
              </>
            }
          >
            {deleting && deleting === stateDefault && <InlineStatus tone="warning" title={t('engines.delete.default')} />}
          </Dialog>
          {!runtime.available && <InlineStatus tone="danger" title={t('engines.runtime.unavailable.title')} body={t('engines.runtime.unavailable.body')} />}
          <SettingsRow
            title={t('engines.runtime')}
            description={<><span class="ql-runtime-summary" aria-live="polite">{summary}</span>{t('engines.runtime.desc')}</>}
            control={
              <>
                <Button size="md" variant="ghost" disabled={!loaded} loading={busy === 'runtime:unload'} onClick={() => void runtimeAction('unload')}>{t('engines.runtime.unload')}</Button>
                <Button ref={reloadButton} size="md" disabled={tierStatus(engines, localTier).state !== 'installed'} loading={busy === 'runtime:reload'} onClick={() => void runtimeAction('reload')}>{t('engines.runtime.reload')}</Button>
              </>
            }
          />
        </>
      )}
    </SettingsGroup>
  );
}

const SYSTEM_DEFAULT = '';
const DISCONNECTED = '\u0000disconnected';

function Microphone(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const [list, setList] = useState<DeviceList | 'loading' | 'error'>('loading');
  const [refreshing, setRefreshing] = useState(false);
  const ask = async (refresh: boolean) => {
    setRefreshing(true);
    try {
      const answer = await invoke<DeviceList>('audio_devices_list', { refresh });
      if (!answer || !Array.isArray(answer.devices)) throw new Error('malformed device list');
      setList(answer);
    } catch (failure) {
      console.warn('Listing audio devices failed', failure);
      setList('error');
    } finally {
      setRefreshing(false);
    }
  };
  useEffect(() => void ask(false), []);
  const refreshButton = <IconButton icon="refresh" label={t('voice.mic.refresh')} disabled={refreshing} onClick={() => void ask(true)} />;
  const storedId = read<string | null>(client, 'microphone', 'deviceId') ?? null;
  const storedLabel = read<string | null>(client, 'microphone', 'deviceLabel') ?? null;
  let body: JSX.Element;
  if (list === 'loading') body = <SettingsRow title={t('voice.mic.device')} description={<SkeletonRows count={1} height={16} />} control={null} />;
  else if (list === 'error') body = <SettingsRow title={t('voice.mic.device')} description={t('voice.mic.device.desc')} error={t('voice.mic.error')} control={refreshButton} />;
  else if (list.devices.length === 0)
    body = <InlineStatus tone="info" title={t('voice.mic.empty.title')} body={t('voice.mic.empty.body')} actions={<Button loading={refreshing} onClick={() => void ask(true)}>{t('common.refresh')}</Button>} />;
  else {
    const defaultDevice = list.devices.find((d) => d.id === list.defaultId);
    const listed = storedId !== null && list.devices.some((d) => d.id === storedId);
    const options = [
      { value: SYSTEM_DEFAULT, label: defaultDevice ? t('voice.mic.systemDefault', { name: defaultDevice.name }) : t('voice.mic.systemDefaultNone') },
      ...list.devices.map((d) => ({ value: d.id, label: d.name })),
      ...(storedId !== null && !listed ? [{ value: DISCONNECTED, label: t('voice.mic.disconnected', { name: storedLabel ?? storedId }) }] : []),
    ];
    const value = storedId === null ? SYSTEM_DEFAULT : listed ? storedId : DISCONNECTED;
    const active = list.devices.find((d) => d.id === list.activeId);
    body = (
      <SettingsRow
        stacked
        title={t('voice.mic.device')}
        description={t('voice.mic.device.desc')}
        control={
          <div class="ql-mic">
            <Select
              label={t('voice.mic.device')}
              value={value}
              options={options}
              onChange={(v) => {
                const device = list.devices.find((d) => d.id === v);
                void client.updateSettings({ microphone: { deviceId: device ? device.id : null, deviceLabel: device ? device.name : null } });
              }}
            />
            {refreshButton}
            {active && <span class="ql-mic-in-use"><StatusDot tone="success" /> {t('voice.mic.inUse', { name: active.name })}</span>}
          </div>
        }
      />
    );
  }
  return <SettingsGroup title={t('voice.mic')}>{body}</SettingsGroup>;
}

export const SLIDER_SAVE_MS = 400;

/** A slider that shows its value at once and saves it 400 ms after the last movement. */
export function SliderRow({ title, description, min, max, step, stored, format, onSave, disabled = false }: { title: string; description: JSX.Element | string; min: number; max: number; step: number; stored: number; format: (v: number) => string; onSave: (v: number) => void; disabled?: boolean }): JSX.Element {
  const [value, setValue] = useState(stored);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const storedRef = useRef(stored);
  storedRef.current = stored;
  useEffect(() => setValue(stored), [stored]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <SettingsRow
      title={title}
      description={description}
      control={
        <span class="ql-slider">
          <input
            type="range"
            min={min}
            max={max}
            step={step}
            value={value}
            disabled={disabled}
            aria-label={title}
            aria-valuetext={format(value)}
            onInput={(e) => {
              const next = Number((e.currentTarget as HTMLInputElement).value);
              setValue(next);
              clearTimeout(timer.current);
              timer.current = setTimeout(() => {
                if (next !== storedRef.current) onSave(next);
              }, SLIDER_SAVE_MS);
            }}
          />
          <span class="ql-mono">{format(value)}</span>
        </span>
      }
    />
  );
}

function Advanced(): JSX.Element {
  const tx = useTexts();
  const { t } = tx;
  const client = useClient();
  const mic = (key: string) => read<number>(client, 'microphone', key);
  const saveMic = (key: string, value: unknown) => void client.updateSettings({ microphone: { [key]: value } });
  const unavailable = (desc: string) => <>{desc} <span class="ql-settings-unavailable">{t('settings.notAvailable')}</span></>;
  const percent = new Intl.NumberFormat(tx.lang, { style: 'percent' });
  const maxSeconds = mic('maxRecordingSeconds') ?? 300;
  const storedMinutes = Math.round(maxSeconds / 60);
  const warmPolicy = read<string>(client, 'microphone', 'warmPolicy') ?? 'cold';
  const warmMinutes = mic('warmMinutes') ?? 10;
  return (
    <details class="ql-advanced">
      <summary>{t('voice.advanced')}</summary>
      <SettingsGroup>
        <SwitchRow tx={tx} client={client} group="microphone" name="noiseSuppression" title={t('voice.noise')} description={t('voice.noise.desc')} unavailable />
        <SliderRow disabled title={t('voice.gain')} description={unavailable(t('voice.gain.desc'))} min={25} max={300} step={5} stored={mic('gainPercent') ?? 100} format={(v) => percent.format(v / 100)} onSave={(v) => saveMic('gainPercent', v)} />
        <SliderRow disabled title={t('voice.vad')} description={unavailable(t('voice.vad.desc'))} min={0} max={100} step={5} stored={mic('vadSensitivity') ?? 50} format={(v) => tx.num(v)} onSave={(v) => saveMic('vadSensitivity', v)} />
        <ListRow
          tx={tx}
          title={t('voice.maxLength')}
          description={t('voice.maxLength.desc')}
          value={String(storedMinutes)}
          options={minuteOptions([1, 2, 5, 10, 15], storedMinutes).map((n) => ({ value: String(n), label: t('voice.minutes', { n }) }))}
          onChange={(v) => saveMic('maxRecordingSeconds', Number(v) * 60)}
        />
        <SegmentedRow
          title={t('voice.warm')}
          description={t('voice.warm.desc')}
          value={warmPolicy}
          options={['cold', 'warm', 'always'].map((v) => ({ value: v, label: tk(tx, `voice.warm.${v}`) }))}
          onChange={(v) => saveMic('warmPolicy', v)}
        />
        {warmPolicy === 'warm' && (
          <ListRow
            tx={tx}
            title={t('voice.warmMinutes')}
            description={t('voice.warmMinutes.desc')}
            value={String(warmMinutes)}
            options={minuteOptions([1, 5, 10, 15, 30, 60], warmMinutes).map((n) => ({ value: String(n), label: t('voice.minutes', { n }) }))}
            onChange={(v) => saveMic('warmMinutes', Number(v))}
          />
        )}
      </SettingsGroup>
    </details>
  );
}
