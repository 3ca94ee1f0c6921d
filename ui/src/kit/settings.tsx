import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';

/** A heading, optional actions, a card of rows and an optional note under the card. */
export function SettingsGroup({
  title,
  actions,
  note,
  children,
}: {
  /** Left out inside a disclosure, whose summary already names the group. */
  title?: ComponentChildren;
  actions?: ComponentChildren;
  note?: ComponentChildren;
  children: ComponentChildren;
}): JSX.Element {
  const headingId = useId();
  const titled = title !== undefined;
  return (
    <section class="ql-settings-group" aria-labelledby={titled ? headingId : undefined}>
      {(titled || actions !== undefined) && (
        <div class="ql-settings-group-header">
          {titled && (
            <h3 id={headingId} class="ql-settings-group-title">
              {title}
            </h3>
          )}
          {actions !== undefined && <div class="ql-settings-group-actions">{actions}</div>}
        </div>
      )}
      <div class="ql-settings-card">{children}</div>
      {note !== undefined && <p class="ql-settings-note">{note}</p>}
    </section>
  );
}

/**
 * A title, an optional description and error line, and a control on the
 * right (or below when stacked). The control receives the ids of the title
 * and description through `control(ids)` so it can be labelled by them.
 */
export function SettingsRow({
  title,
  description,
  error,
  stacked = false,
  control,
}: {
  title: ComponentChildren;
  description?: ComponentChildren;
  error?: ComponentChildren;
  stacked?: boolean;
  control: ComponentChildren | ((ids: { titleId: string; descriptionId?: string }) => ComponentChildren);
}): JSX.Element {
  const titleId = useId();
  const descriptionId = useId();
  const ids = { titleId, descriptionId: description !== undefined ? descriptionId : undefined };
  return (
    <div class={stacked ? 'ql-settings-row ql-settings-row-stacked' : 'ql-settings-row'}>
      <div class="ql-settings-row-text">
        <div id={titleId} class="ql-settings-row-title">
          {title}
        </div>
        {description !== undefined && (
          <div id={descriptionId} class="ql-settings-row-description">
            {description}
          </div>
        )}
        {error ? (
          <div class="ql-settings-row-error" aria-live="polite">
            {error}
          </div>
        ) : null}
      </div>
      <div class="ql-settings-row-control">{typeof control === 'function' ? control(ids) : control}</div>
    </div>
  );
}
