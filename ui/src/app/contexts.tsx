// The contexts the frame provides to every page: texts, router and client state.
import { createContext } from 'preact';
import { useContext, useEffect, useReducer } from 'preact/hooks';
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

/** The router; the component renders again on every route or pending-target change. */
export function useRouter(): Router {
  const router = need(useContext(RouterContext), 'useRouter');
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => router.subscribe(() => bump(undefined)), [router]);
  return router;
}

/** The client state; the component renders again on every change of it. */
export function useClient(): ClientState {
  const client = need(useContext(ClientContext), 'useClient');
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => client.subscribe(() => bump(undefined)), [client]);
  return client;
}
