// The contexts the frame provides to every page: texts, router and client state.
import { createContext } from 'preact';
import { useSyncExternalStore } from 'preact/compat';
import { useCallback, useContext } from 'preact/hooks';
import type { TextContext } from '../texts/texts';
import type { ClientState } from '../state/client_state';
import type { Router } from './router';

export const TextsContext = createContext<TextContext | null>(null);
export const RouterContext = createContext<Router | null>(null);
export const ClientContext = createContext<ClientState | null>(null);

function need<T>(value: T | null, name: string): T {
  if (value === null) throw new Error(`${name} is used outside the application frame`);
  return value;
}

export function useTexts(): TextContext {
  return need(useContext(TextsContext), 'useTexts');
}

/** A store that publishes changes and counts them. */
interface Published {
  subscribe(listener: () => void): () => void;
  readonly version: number;
}

// Renders again on every change, including one made after the first render
// and before the subscription: the version read at render time shows it.
function useChanges(store: Published): void {
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const version = useCallback(() => store.version, [store]);
  useSyncExternalStore(subscribe, version);
}

/** The router; the component renders again on every route or pending-target change. */
export function useRouter(): Router {
  const router = need(useContext(RouterContext), 'useRouter');
  useChanges(router);
  return router;
}

/** The client state; the component renders again on every change of it. */
export function useClient(): ClientState {
  const client = need(useContext(ClientContext), 'useClient');
  useChanges(client);
  return client;
}
