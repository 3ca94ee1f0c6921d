// The rows every settings section is built from: each saves one key through the client state.
import type { ComponentChildren, JSX } from 'preact';
import { invoke } from '../../bridge/bridge';
import { Segmented, Select, SettingsRow, Switch, type ChoiceOption } from '../../kit';
import type { ClientState } from '../../state/client_state';
import type { TextContext } from '../../texts/texts';
import type { ToastInput } from '../../toasts/toast_queue';

export { tk } from '../../texts/texts';

/** One key of the settings record ("privacy", "analyticsOptIn"). */
export function read<T>(client: ClientState, group: string, key: string): T | undefined {
  const value = client.settings[group];
  return value && typeof value === 'object' ? ((value as Record<string, unknown>)[key] as T) : undefined;
}

export function save(client: ClientState, group: string, key: string, value: unknown, failureKey?: string): Promise<boolean> {
  return client.updateSettings({ [group]: { [key]: value } }, failureKey);
}

/** A description with the hint for controls nothing in the program reads yet. */
function withHint(tx: TextContext, description: ComponentChildren, unavailable: boolean): ComponentChildren {
  if (!unavailable) return description;
  return (
    <>
      {description} <span class="ql-settings-unavailable">{tx.t('settings.notAvailable')}</span>
    </>
  );
}

export function SwitchRow({ tx, client, group, name, title, description, unavailable = false }: { tx: TextContext; client: ClientState; group: string; name: string; title: string; description?: ComponentChildren; unavailable?: boolean }): JSX.Element {
  return (
    <SettingsRow
      title={title}
      description={description === undefined ? undefined : withHint(tx, description, unavailable)}
      control={(ids) => (
        <Switch checked={Boolean(read(client, group, name))} label={title} describedBy={ids.descriptionId} disabled={unavailable} onChange={(v) => void save(client, group, name, v)} />
      )}
    />
  );
}

export function SegmentedRow<V extends string>({ title, description, options, value, onChange, stacked }: { title: string; description?: ComponentChildren; options: ChoiceOption<V>[]; value: V; onChange: (v: V) => void; stacked?: boolean }): JSX.Element {
  return <SettingsRow title={title} description={description} stacked={stacked} control={<Segmented label={title} options={options} value={value} onChange={onChange} />} />;
}

export function ListRow<V extends string>({ tx, title, description, options, value, onChange, unavailable = false }: { tx: TextContext; title: string; description?: ComponentChildren; options: { value: V; label: string }[]; value: V; onChange: (v: V) => void; unavailable?: boolean }): JSX.Element {
  return (
    <SettingsRow
      title={title}
      description={description === undefined ? undefined : withHint(tx, description, unavailable)}
      control={<Select label={title} options={options} value={value} onChange={onChange} disabled={unavailable} />}
    />
  );
}

/** Opens a web target in the browser; a failure is a danger toast. */
export async function openExternal(target: string, tx: TextContext, toast: (t: ToastInput) => void): Promise<void> {
  try {
    await invoke('app_open_external', { target });
  } catch (failure) {
    console.warn(`Opening ${target} failed`, failure);
    toast({ tone: 'danger', title: tx.t('account.openFailed.title'), body: tx.t('account.openFailed.body') });
  }
}
