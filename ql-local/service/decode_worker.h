#pragma once
// The decode worker: ql-local's one thread that calls the recognition engine.
// It runs loads, file transcriptions and streams one at a time and answers
// each with exactly one event.

#include <memory>

#include "binding/engine_binding.h"
#include "runtime/clock.h"
#include "service/event_writer.h"
#include "service/service_state.h"
#include "service/worker_message.h"

namespace ql::local {

// Thread body; returns when the request queue is closed and drained. The
// worker shares ownership of the records it uses, so they outlive it however
// the thread that started it ends.
void run_decode_worker(WorkerReceiver receiver, std::shared_ptr<EventWriter> writer, std::shared_ptr<ServiceState> state,
                       std::shared_ptr<Engine> engine, const ql::rt::Clock& clock = ql::rt::system_clock());

// The language hint of a run: none, a code, or the mark asking for identification.
struct LanguageHint {
  enum class Kind { None, Code, Identify } kind = Kind::None;
  std::string code;
};
LanguageHint run_language(LocalTier tier, const std::optional<std::string>& requested);

// An engine language text as a dictation code: cut at "-" or "_", trimmed,
// lower-cased, and one of the 25 codes; otherwise none.
std::optional<std::string> normalise_language(std::string_view text);

// The locale local-live is given for a dictation code, if it has one.
std::optional<std::string> live_locale(std::string_view code);

}  // namespace ql::local
