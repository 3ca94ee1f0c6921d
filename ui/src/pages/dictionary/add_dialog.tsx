// The dialog that adds a word or a correction.
import type { JSX } from 'preact';
import { useId, useRef, useState } from 'preact/hooks';
import { invoke, isIpcError } from '../../bridge/bridge';
import { useTexts } from '../../app/contexts';
import { Button, Dialog, Select, TextField } from '../../kit';
import { useToast } from '../../toasts/toast_area';
import { newEntryId, spokenForms, type Entry } from './entries';

export function AddDialog({ kind, onClose, onAdded }: { kind: 'word' | 'correction'; onClose: () => void; onAdded: () => void }): JSX.Element {
  const { t } = useTexts();
  const toast = useToast();
  // One identifier for the dialog's whole life: a retried submit never makes a second entry.
  const [id] = useState(newEntryId);
  const formId = useId();
  const [heard, setHeard] = useState('');
  const [preferred, setPreferred] = useState('');
  const [aliases, setAliases] = useState('');
  const [category, setCategory] = useState('');
  const [language, setLanguage] = useState<Entry['language']>('any');
  const [errors, setErrors] = useState<{ heard?: string; preferred?: string }>({});
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  const word = kind === 'word';

  const submit = async (event?: Event) => {
    event?.preventDefault();
    if (busy) return;
    const found: { heard?: string; preferred?: string } = {};
    if (!word && heard.trim() === '') found.heard = t('dict.correction.requiredHeard');
    if (preferred.trim() === '') found.preferred = t(word ? 'dict.word.required' : 'dict.correction.requiredReplacement');
    setErrors(found);
    if (found.heard || found.preferred) return;
    setBusy(true);
    try {
      const stored = await invoke<Entry>('dictionary_create', {
        entry: {
          id,
          kind,
          preferred: preferred.trim(),
          aliases: word ? spokenForms(aliases) : [],
          heard: word ? null : heard.trim(),
          category: category.trim() === '' ? null : category.trim(),
          language,
        },
      });
      toast({ tone: 'success', title: t('dict.added', { term: stored.preferred }) });
      onAdded();
    } catch (failure) {
      if (isIpcError(failure, 'conflict')) setErrors(word ? { preferred: t('dict.word.duplicate') } : { heard: t('dict.correction.duplicate') });
      else {
        console.warn('Creating a dictionary entry failed', failure);
        toast({ tone: 'danger', title: t('dict.saveFailed') });
      }
    } finally {
      setBusy(false);
    }
  };

  const label = t(word ? 'dict.addWord' : 'dict.addCorrection');
  return (
    <Dialog
      open
      onClose={onClose}
      closeOnBackdrop={false}
      title={t(word ? 'dict.word.title' : 'dict.correction.title')}
      description={t(word ? 'dict.word.description' : 'dict.correction.description')}
      closeLabel={t('common.close')}
      initialFocus={first}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" type="submit" form={formId} loading={busy}>{label}</Button>
        </>
      }
    >
      <form id={formId} class="ql-dict-form" onSubmit={(e) => void submit(e)} autocomplete="off">
        {!word && (
          <TextField ref={first} label={t('dict.correction.heard')} maxLength={200} autocomplete="off" value={heard} error={errors.heard} onInput={(e) => setHeard((e.currentTarget as HTMLInputElement).value)} />
        )}
        <TextField
          ref={word ? first : undefined}
          label={t(word ? 'dict.word.preferred' : 'dict.correction.replacement')}
          hint={word ? t('dict.word.preferredHint') : undefined}
          maxLength={200}
          autocomplete="off"
          value={preferred}
          error={errors.preferred}
          onInput={(e) => setPreferred((e.currentTarget as HTMLInputElement).value)}
        />
        {word && (
          <TextField label={t('dict.word.aliases')} hint={t('dict.word.aliasesHint')} autocomplete="off" value={aliases} onInput={(e) => setAliases((e.currentTarget as HTMLInputElement).value)} />
        )}
        <div class="ql-dict-form-pair">
          <TextField label={t('dict.word.category')} maxLength={60} autocomplete="off" value={category} onInput={(e) => setCategory((e.currentTarget as HTMLInputElement).value)} />
          <div class="ql-field">
            <label class="ql-field-label" for={`${formId}-language`}>{t('dict.word.language')}</label>
            <Select<Entry['language']>
              id={`${formId}-language`}
              label={t('dict.word.language')}
              value={language}
              onChange={setLanguage}
              options={[
                { value: 'any', label: t('dict.lang.any') },
                { value: 'hu', label: t('voice.language.hu') },
                { value: 'en', label: t('voice.language.en') },
              ]}
            />
          </div>
        </div>
        {/* Enter in a field submits. */}
        <button type="submit" hidden tabIndex={-1} />
      </form>
    </Dialog>
  );
}
