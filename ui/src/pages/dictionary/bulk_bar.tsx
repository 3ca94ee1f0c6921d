// The bulk actions on the selected entries of a list tab; permanent deletion asks first.
import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { useTexts } from '../../app/contexts';
import { Button, Dialog } from '../../kit';
import type { BulkOp } from './entries';

export function BulkBar({
  trash,
  count,
  running,
  onRun,
  onClear,
}: {
  trash: boolean;
  /** Selected entries shown in the list. */
  count: number;
  running: boolean;
  onRun: (op: BulkOp) => void;
  onClear: () => void;
}): JSX.Element {
  const { t, tn, num } = useTexts();
  const [purgeAsked, setPurgeAsked] = useState(false);
  const purgeCancel = useRef<HTMLButtonElement>(null);
  return (
    <>
      <div role="toolbar" aria-label={t('dict.bulk.label')} class="ql-dict-bulk">
        <span aria-live="polite">{tn('dict.selected', count)}</span>
        {trash ? (
          <>
            <Button size="sm" disabled={running} onClick={() => onRun('restore')}>{t('dict.bulk.restore')}</Button>
            <Button size="sm" variant="danger" disabled={running} onClick={() => setPurgeAsked(true)}>{t('dict.bulk.purge')}</Button>
          </>
        ) : (
          <>
            <Button size="sm" disabled={running} onClick={() => onRun('activate')}>{t('dict.bulk.activate')}</Button>
            <Button size="sm" disabled={running} onClick={() => onRun('deactivate')}>{t('dict.bulk.deactivate')}</Button>
            <Button size="sm" variant="danger" disabled={running} onClick={() => onRun('delete')}>{t('dict.bulk.delete')}</Button>
          </>
        )}
        <Button size="sm" variant="ghost" onClick={onClear}>{t('dict.bulk.clear')}</Button>
      </div>
      <Dialog
        open={purgeAsked}
        alert
        onClose={() => setPurgeAsked(false)}
        title={t('dict.purge.title')}
        description={t('dict.purge.body', { n: num(count) })}
        closeLabel={t('common.close')}
        initialFocus={purgeCancel}
        footer={
          <>
            <Button ref={purgeCancel} onClick={() => setPurgeAsked(false)}>{t('common.cancel')}</Button>
            <Button
              variant="danger"
              onClick={() => {
                setPurgeAsked(false);
                onRun('purge');
              }}
            >
              {t('dict.bulk.purge')}
            </Button>
          </>
        }
      />
    </>
  );
}
