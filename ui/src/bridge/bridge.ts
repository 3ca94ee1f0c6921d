/**
 * The bridge client: the only way a page reaches the desktop program.
 *
 * Contract with whoever provides the bridge (the desktop shell, the preview
 * back end, a test):
 *
 * 1. The provider puts one object on the page's global scope before any page
 *    script runs, as `window.__QUILLORA_BRIDGE__` (the shell injects it as a
 *    user script at document start; the preview back end and tests call
 *    `installBridge`). Its shape is `BridgeTransport` below.
 *
 * 2. Commands. `transport.invoke(name, args)` carries one call: `name` is the
 *    command name ("settings_get"), `args` always a JSON object ({} when the
 *    command takes none; keys as the command names them, e.g. "expectedRevision").
 *    The returned promise settles exactly once:
 *      - fulfilled with the command's JSON result (null for commands without one);
 *      - rejected with the command's error record, a plain object
 *        `{ code: string, message: string, details?: object }` (the `IpcError`
 *        record of the command layer, e.g. { code: "conflict", message:
 *        "Settings revision mismatch" }); this covers the command's own
 *        failures and a call from a window the command does not serve;
 *      - rejected with a plain string when the shell or the command layer
 *        refuses the call itself: an unknown command ("Command takes_lst not
 *        found"), a command not granted to this window ("Command status_get
 *        not allowed by ACL"), or a missing or malformed argument ("invalid
 *        args `id` for command `takes_copy`: command takes_copy missing
 *        required key id"). These are faults of the calling page, not errors
 *        a page handles by code.
 *    Any other rejection value counts as an unexpected failure. `invoke` here
 *    turns the record into an `IpcError` instance; a string or anything else
 *    is rethrown as it is.
 *
 * 3. Events. `transport.listen(event, handler)` subscribes to one named event
 *    of the program ("status-changed") and resolves with a listener id (an
 *    integer unique within the page); for every emission the provider calls
 *    `handler({ event, id, payload })` with `id` the listener id and `payload`
 *    the event's JSON payload. `transport.unlisten(event, id)` ends that
 *    subscription; unknown ids are ignored. Handlers are called on the page's
 *    event loop, never re-entrantly from inside `invoke`/`listen`.
 *    Pages cannot emit events.
 *
 * 4. How the shell can plug in (WebKitGTK): the injected user script keeps a
 *    map of pending calls and listeners, posts
 *      {"kind":"invoke","id":N,"cmd":name,"args":{...}}
 *      {"kind":"listen","id":N,"event":name}   {"kind":"unlisten","id":N,"event":name}
 *    to its script-message handler, and the shell answers by evaluating a call
 *    to a function of that script with
 *      {"kind":"result","id":N,"ok":true,"value":...}
 *      {"kind":"result","id":N,"ok":false,"error":{"code":...,"message":...}}
 *      {"kind":"event","event":name,"listener":N,"payload":...}
 *    The wire format is the shell's own business; only `BridgeTransport` is
 *    the contract with the pages.
 *
 * Pages import `invoke`, `listen` and `subscribe` from here and never touch the
 * global object themselves.
 */

/** One emission as the provider hands it to a listener. */
export interface EventMessage<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

/** What a bridge provider installs as `window.__QUILLORA_BRIDGE__`. */
export interface BridgeTransport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

export const BRIDGE_GLOBAL = '__QUILLORA_BRIDGE__';

/** The 22 error codes of the command layer. */
export const IPC_ERROR_CODES = [
  'invalid_argument', 'internal', 'not_found', 'conflict', 'busy', 'unsupported',
  'hook_unavailable', 'mic_unavailable', 'storage_failed', 'audio_missing',
  'take_not_retryable', 'take_active', 'engine_unavailable', 'model_not_installed',
  'integrity_failed', 'local_timeout', 'cancelled', 'rate_limited', 'network_offline',
  'service_unavailable', 'disk_full', 'model_download_failed',
] as const;
export type IpcErrorCode = (typeof IPC_ERROR_CODES)[number];

/** A command's error answer. `code` is kept as sent, known or not. */
export class IpcError extends Error {
  readonly code: string;
  readonly details: Record<string, unknown> | undefined;

  constructor(code: string, message: string, details?: Record<string, unknown>) {
    super(message);
    this.name = 'IpcError';
    this.code = code;
    this.details = details;
  }
}

/** True for an `IpcError` of one of the given codes (any code when none given). */
export function isIpcError(value: unknown, ...codes: string[]): value is IpcError {
  return value instanceof IpcError && (codes.length === 0 || codes.includes(value.code));
}

/** A rejection value is an error record when it is an object with a string code and message. */
function toIpcError(value: unknown): IpcError | null {
  if (value instanceof IpcError) return value;
  if (typeof value !== 'object' || value === null) return null;
  const { code, message, details } = value as Record<string, unknown>;
  if (typeof code !== 'string' || typeof message !== 'string') return null;
  const detailObject =
    typeof details === 'object' && details !== null && !Array.isArray(details)
      ? (details as Record<string, unknown>)
      : undefined;
  return new IpcError(code, message, detailObject);
}

type BridgeHost = { [BRIDGE_GLOBAL]?: BridgeTransport };

function host(): BridgeHost {
  return globalThis as unknown as BridgeHost;
}

/** The installed transport, or null when the page runs without a bridge (plain browser). */
export function currentBridge(): BridgeTransport | null {
  const bridge = host()[BRIDGE_GLOBAL];
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

/** Puts a transport in place (preview back end, tests). Returns a function that removes it again. */
export function installBridge(transport: BridgeTransport): () => void {
  const previous = host()[BRIDGE_GLOBAL];
  host()[BRIDGE_GLOBAL] = transport;
  return () => {
    if (host()[BRIDGE_GLOBAL] === transport) host()[BRIDGE_GLOBAL] = previous;
  };
}

function requireBridge(): BridgeTransport {
  const bridge = currentBridge();
  if (!bridge) throw new Error('The Quillora bridge is not available');
  return bridge;
}

/**
 * Calls a command. Resolves with its result; rejects with an `IpcError` for an
 * error answer, or with the original value for anything unexpected.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = requireBridge();
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (failure) {
    throw toIpcError(failure) ?? failure;
  }
}

/** Stops a subscription; safe to call more than once. */
export type Unlisten = () => void;

/**
 * Subscribes to a named event; the handler receives the payload. Resolves
 * once the subscription stands, with the function that ends it.
 */
export async function listen<P = unknown>(event: string, handler: (payload: P) => void): Promise<Unlisten> {
  const bridge = requireBridge();
  const id = await bridge.listen(event, (message) => handler(message.payload as P));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(event, id).catch((failure: unknown) => {
      console.warn(`Unsubscribing from "${event}" failed`, failure);
    });
  };
}

/**
 * Subscribes synchronously from the caller's point of view: returns at once a
 * function that ends the subscription, also when it is called before the
 * subscription has been confirmed (it is then ended as soon as it stands).
 * The handler is read through `current` on every event, so a component can
 * pass its newest handler. A failing subscription is logged and ignored.
 */
export function subscribe<P = unknown>(event: string, current: () => (payload: P) => void): Unlisten {
  let disposed = false;
  let stop: Unlisten | null = null;
  listen<P>(event, (payload) => {
    if (!disposed) current()(payload);
  }).then(
    (unlisten) => {
      if (disposed) unlisten();
      else stop = unlisten;
    },
    (failure: unknown) => {
      console.warn(`Subscribing to "${event}" failed`, failure);
    },
  );
  return () => {
    if (disposed) return;
    disposed = true;
    stop?.();
  };
}
