import type { ComponentChildren, JSX, Ref } from 'preact';
import { forwardRef } from 'preact/compat';
import { useId } from 'preact/hooks';
import { Icon } from './icons';

/**
 * A search input with a leading icon and a clear button while not empty.
 * Escape clears it when it is not empty and goes no further.
 */
export const SearchField = forwardRef(function SearchField(
  {
    label,
    clearLabel,
    value,
    onValue,
    placeholder,
  }: {
    label: string;
    /** The clear button's label (the page's "common.clearSearch" text). */
    clearLabel: string;
    value: string;
    onValue: (value: string) => void;
    placeholder?: string;
  },
  ref: Ref<HTMLInputElement>,
) {
  return (
    <div class="ql-search">
      <Icon name="search" class="ql-search-icon" />
      <input
        ref={ref}
        type="search"
        class="ql-input ql-search-input"
        aria-label={label}
        placeholder={placeholder ?? label}
        value={value}
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key !== 'Escape' || value === '') return;
          e.preventDefault();
          e.stopPropagation();
          onValue('');
        }}
      />
      {value !== '' && (
        <button type="button" class="ql-search-clear" aria-label={clearLabel} onClick={() => onValue('')}>
          <Icon name="close" size={14} />
        </button>
      )}
    </div>
  );
});

export type CounterTone = 'normal' | 'warning' | 'danger';

interface FieldFrameProps {
  label: ComponentChildren;
  /** Hide the label visually (it is still announced). */
  labelHidden?: boolean;
  hint?: ComponentChildren;
  error?: ComponentChildren;
  counter?: { text: ComponentChildren; tone?: CounterTone };
}

function FieldFrame({
  id,
  label,
  labelHidden,
  hint,
  error,
  counter,
  children,
}: FieldFrameProps & { id: string; children: ComponentChildren }): JSX.Element {
  return (
    <div class={error ? 'ql-field ql-field-invalid' : 'ql-field'}>
      <label for={id} class={labelHidden ? 'ql-visually-hidden' : 'ql-field-label'}>
        {label}
      </label>
      {children}
      {(hint !== undefined || counter !== undefined) && (
        <div class="ql-field-meta">
          {hint !== undefined && (
            <span id={`${id}-hint`} class="ql-field-hint">
              {hint}
            </span>
          )}
          {counter !== undefined && (
            <span id={`${id}-counter`} class={`ql-field-counter ql-counter-${counter.tone ?? 'normal'}`}>
              {counter.text}
            </span>
          )}
        </div>
      )}
      <div id={`${id}-error`} class="ql-field-error" aria-live="polite">
        {error}
      </div>
    </div>
  );
}

function describedBy(id: string, p: FieldFrameProps): string | undefined {
  const ids = [];
  if (p.hint !== undefined) ids.push(`${id}-hint`);
  if (p.counter !== undefined) ids.push(`${id}-counter`);
  if (p.error) ids.push(`${id}-error`);
  return ids.length ? ids.join(' ') : undefined;
}

type InputAttrs = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'label'>;

export const TextField = forwardRef(function TextField(
  { label, labelHidden, hint, error, counter, id: givenId, ...input }: FieldFrameProps & InputAttrs,
  ref: Ref<HTMLInputElement>,
) {
  const generated = useId();
  const id = (givenId as string | undefined) ?? generated;
  const frame = { label, labelHidden, hint, error, counter };
  return (
    <FieldFrame id={id} {...frame}>
      <input
        {...input}
        ref={ref}
        id={id}
        class="ql-input"
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={describedBy(id, frame)}
      />
    </FieldFrame>
  );
});

type TextAreaAttrs = Omit<JSX.TextareaHTMLAttributes<HTMLTextAreaElement>, 'label'>;

export const TextArea = forwardRef(function TextArea(
  { label, labelHidden, hint, error, counter, id: givenId, ...area }: FieldFrameProps & TextAreaAttrs,
  ref: Ref<HTMLTextAreaElement>,
) {
  const generated = useId();
  const id = (givenId as string | undefined) ?? generated;
  const frame = { label, labelHidden, hint, error, counter };
  return (
    <FieldFrame id={id} {...frame}>
      <textarea
        {...area}
        ref={ref}
        id={id}
        class="ql-input ql-textarea"
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={describedBy(id, frame)}
      />
    </FieldFrame>
  );
});

/** A checkbox presented as a switch. */
export function Switch({
  checked,
  onChange,
  label,
  disabled,
  describedBy: description,
  id,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
  describedBy?: string;
  id?: string;
}): JSX.Element {
  return (
    <span class="ql-switch">
      <input
        id={id}
        type="checkbox"
        role="switch"
        class="ql-switch-input"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        aria-describedby={description}
        onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="ql-switch-track" aria-hidden="true">
        <span class="ql-switch-thumb" />
      </span>
    </span>
  );
}

/** The system drop-down list with a chevron. */
export function Select<V extends string>({
  value,
  options,
  onChange,
  label,
  disabled,
  id,
}: {
  value: V;
  options: Array<{ value: V; label: string; disabled?: boolean }>;
  onChange: (value: V) => void;
  label: string;
  disabled?: boolean;
  id?: string;
}): JSX.Element {
  return (
    <span class="ql-select">
      <select
        id={id}
        class="ql-select-input"
        value={value}
        disabled={disabled}
        aria-label={label}
        onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value as V)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
      <Icon name="chevronDown" size={14} class="ql-select-chevron" />
    </span>
  );
}
