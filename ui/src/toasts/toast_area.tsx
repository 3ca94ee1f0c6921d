import { createContext, type ComponentChildren, type JSX } from 'preact';
import { useContext, useEffect, useMemo, useState } from 'preact/hooks';
import { toneIcon } from '../kit/feedback';
import { Icon } from '../kit/icons';
import { ToastQueue, type Toast, type ToastInput } from './toast_queue';

const ToastContext = createContext<((toast: ToastInput) => void) | null>(null);

/** The function that shows a toast; pages call it with {tone, title, body?, key?}. */
export function useToast(): (toast: ToastInput) => void {
  const show = useContext(ToastContext);
  if (!show) throw new Error('useToast needs a ToastProvider');
  return show;
}

/** Holds the queue, offers `useToast` below it and draws the toast area. */
export function ToastProvider({
  labels,
  queue: given,
  children,
}: {
  /** The area's label ("common.notifications") and the close button's ("common.close"). */
  labels: { area: string; close: string };
  queue?: ToastQueue;
  children?: ComponentChildren;
}): JSX.Element {
  const queue = useMemo(() => given ?? new ToastQueue(), [given]);
  const show = useMemo(() => (toast: ToastInput) => void queue.push(toast), [queue]);
  useEffect(() => () => {
    if (!given) queue.dispose();
  }, [queue]);
  return (
    <ToastContext.Provider value={show}>
      {children}
      <ToastArea queue={queue} labels={labels} />
    </ToastContext.Provider>
  );
}

/** A polite live region with the newest toasts. */
export function ToastArea({ queue, labels }: { queue: ToastQueue; labels: { area: string; close: string } }): JSX.Element {
  const [toasts, setToasts] = useState<readonly Toast[]>(queue.toasts);
  useEffect(() => {
    setToasts(queue.toasts);
    return queue.subscribe(setToasts);
  }, [queue]);
  return (
    <section class="ql-toast-area" aria-live="polite" aria-label={labels.area}>
      {toasts.map((toast) => (
        <div
          key={toast.seq}
          class={`ql-toast ql-tone-${toast.tone}`}
          data-tone={toast.tone}
          onPointerEnter={() => queue.hold(toast.seq, 'pointer', true)}
          onPointerLeave={() => queue.hold(toast.seq, 'pointer', false)}
          onFocusIn={() => queue.hold(toast.seq, 'focus', true)}
          onFocusOut={(e) => {
            const next = (e as FocusEvent).relatedTarget as Node | null;
            if (!next || !(e.currentTarget as HTMLElement).contains(next)) queue.hold(toast.seq, 'focus', false);
          }}
        >
          <Icon name={toneIcon(toast.tone)} class="ql-toast-icon" />
          <div class="ql-toast-text">
            <div class="ql-toast-title">{toast.title}</div>
            {toast.body !== undefined && <div class="ql-toast-body">{toast.body}</div>}
          </div>
          <button type="button" class="ql-toast-close" aria-label={labels.close} onClick={() => queue.dismiss(toast.seq)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ))}
    </section>
  );
}
