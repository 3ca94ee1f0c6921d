/*
 * Starts the account module and takes it down again. start_account fills a shared AccountState,
 * then hands the receiving end of its request channel and a session to one worker thread; the
 * sending end stays in the state. The state is filled before the thread starts. AccountRuntime
 * owns the thread, and a shutdown must close the sender before it joins.
 */
#include "account/startup.h"

#include <cstdlib>
#include <system_error>

#include "account/worker.h"
#include "runtime/json_strict.h"
#include "runtime/thread_name.h"
#include "store/unicode_text.h"

namespace quillora::account {

AccountRuntime::AccountRuntime(std::shared_ptr<AccountState> state, std::jthread worker)
    : state_(std::move(state)), worker_(std::move(worker)) {}

AccountRuntime& AccountRuntime::operator=(AccountRuntime&& other) noexcept {
  if (this != &other) {
    // The old worker ends here, before state_ is replaced: its sender has to be closed through the
    // old state.
    stop();
    state_ = std::move(other.state_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

AccountRuntime::~AccountRuntime() { stop(); }

void AccountRuntime::stop() {
  // Closing comes first: a worker waiting for requests would keep join waiting. A moved-from or
  // default runtime has neither member, so stop does nothing then and may be repeated.
  if (state_) session::close_requests(*state_);
  if (worker_.joinable()) worker_.join();
}

std::optional<std::string> site_override_from_environment() {
  const char* value = std::getenv("QUILLORA_SITE_URL");
  if (!value) return std::nullopt;
  return std::string(value);
}

SiteAddress choose_site(const std::optional<std::string>& site_override, const DiagnosticLogger& log) {
  if (site_override && ql::rt::is_valid_utf8(*site_override)) {
    const std::string_view text = store::trim_unicode_white_space(*site_override);
    if (!text.empty()) {
      // An override that can't be parsed isn't replaced by the default: an http address gives
      // SiteRejected, while blank or ill-formed UTF-8 text falls through to the default below.
      if (auto url = api::parse_site_url(text)) return *url;
      if (log) log("siteOverrideRejected", nlohmann::json::object());
      return SiteRejected{};
    }
  }
  if (auto url = api::parse_site_url(api::default_site_address())) return *url;
  return SiteRejected{};
}

AccountRuntime start_account(AccountStartupOptions o) {
  const ql::rt::Clock& clock = *o.clock;
  DiagnosticLogger log = log_diagnostic(o.log, clock);

  auto state = std::make_shared<AccountState>();
  state->clock = &clock;
  state->site = choose_site(o.site_override, log);

  std::optional<api::AccountConfig> config = o.use_build_config && !o.config ? api::build_client() : o.config;
  std::shared_ptr<api::AccountApi> client = o.client;
  if (!client && config) {
    auto transport = o.transport ? o.transport : api::make_account_transport();
    client = std::make_shared<api::AccountClient>(std::move(*config), std::move(transport));
  }

  std::optional<ql::rt::Receiver<AccountRequest>> receiver;
  if (client) {
    auto [tx, rx] = ql::rt::unbounded<AccountRequest>();
    state->requests = std::move(tx);
    receiver = std::move(rx);
  }

  state->configured = client != nullptr;
  state->event_sink = std::move(o.event_sink);
  state->log = log;
  state->open_browser = std::move(o.open_browser);
  state->client = client;
  // Built from a throwaway session, as the worker gets its own; no lock is needed while no other
  // thread has the state.
  state->view = session::build_view(state->configured,
                                    session::AccountSession(client, o.credential_store, log, clock));

  std::jthread worker;
  if (client) {
    try {
      session::AccountSession session(client, o.credential_store, log, clock);
      worker = ql::rt::spawn_named("ql-account", session::worker_body, std::move(*receiver), std::move(session),
                                   state);
    } catch (const std::system_error&) {
      // Without a thread nothing would read the queue, so the sender goes and session::request
      // returns false.
      session::close_requests(*state);
      log("workerFailed", nlohmann::json::object());
    }
  }
  return AccountRuntime(std::move(state), std::move(worker));
}

}  // namespace quillora::account
