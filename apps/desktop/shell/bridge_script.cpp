/*
 * Holds the JavaScript half of the command bridge as one string literal and hands it out
 * unchanged. In the page, a call is kept in pending under its id until the program's settle script
 * resolves or rejects it. Events take a separate path, from dispatch to the handlers stored in
 * listeners.
 */
#include "shell/bridge_script.h"

namespace quillora::shell {

namespace {

// Calls and handlers draw their ids from the same nextId: on a fresh page the first listen takes
// handler id 1, and its shell:event_listen call goes out as id 2. The handler is stored before
// that call is sent, so an event that overtakes the answer still finds it; a refused call removes
// it again. Dispatch walks a copy of the entries, which lets a handler unlisten while it runs. The
// early return matters because the globals cannot be redefined.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__QL_BRIDGE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ql;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject({ code: 'invalid_argument', message: 'the arguments cannot be sent: ' + e });
      }
    });
  }

  async function listen(event, handlerFn) {
    const handlerId = await listenById(event, handlerFn);
    return () => unlistenById(event, handlerId);
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function dispatch(event, payload) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const [handlerId, fn] of Array.from(byId.entries())) {
      try { fn({ event, id: handlerId, payload }); } catch (e) { console.error(e); }
    }
  }

  // The pages' transport: listeners are named by the id listen() resolves with.
  async function listenById(event, handlerFn) {
    const handlerId = nextId++;
    let byId = listeners.get(event);
    if (!byId) listeners.set(event, (byId = new Map()));
    byId.set(handlerId, handlerFn);
    try {
      await invoke('shell:event_listen', { event, handlerId });
    } catch (e) {
      byId.delete(handlerId);
      throw e;
    }
    return handlerId;
  }

  function unlistenById(event, handlerId) {
    const current = listeners.get(event);
    if (!current || !current.delete(handlerId)) return Promise.resolve();
    if (current.size === 0) listeners.delete(event);
    return invoke('shell:event_unlisten', { event, handlerId }).then(() => undefined, () => undefined);
  }

  Object.defineProperty(window, '__QL_BRIDGE__', {
    value: Object.freeze({ invoke, listen, settle, dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__QUILLORA_BRIDGE__', {
    value: Object.freeze({ invoke, listen: listenById, unlisten: unlistenById }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace

// The view points into a string literal and stays valid for the whole run.
std::string_view bridge_script() { return kScript; }

}  // namespace quillora::shell
