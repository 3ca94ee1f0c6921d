import { useEffect, useRef } from 'preact/hooks';
import { subscribe } from './bridge';

/**
 * Subscribes a component to a named event for as long as it is shown. The
 * newest handler is always the one called; the subscription ends when the
 * component goes away, also when it is confirmed only after that.
 */
export function useEvent<P = unknown>(event: string, handler: (payload: P) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => subscribe<P>(event, () => current.current), [event]);
}
