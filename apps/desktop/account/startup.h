#pragma once
// The account module's part of start-up: the site address, the client, the
// request channel, the initial view, the shared state and the worker thread.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account/state.h"
#include "log/structured_log.h"

namespace quillora::account {

struct AccountStartupOptions {
  std::optional<std::string> site_override;  // QUILLORA_SITE_URL as set, when it is set
  log::LogSender log;
  EventSink event_sink;
  BrowserOpener open_browser;
  std::shared_ptr<CredentialStore> credential_store;
  std::optional<api::AccountConfig> config;             // the build's configuration when absent
  bool use_build_config = true;                         // false: exactly `config`, also when absent
  std::shared_ptr<platform::HttpsTransport> transport;  // the account transport when absent
  std::shared_ptr<api::AccountApi> client;              // stands in for the service client when set
  const ql::rt::Clock* clock = &ql::rt::system_clock();
};

// The state with its worker. Destroying it closes the state's request
// sender and waits for the worker to finish what it is doing.
class AccountRuntime {
 public:
  AccountRuntime() = default;
  AccountRuntime(std::shared_ptr<AccountState> state, std::jthread worker);
  AccountRuntime(AccountRuntime&&) noexcept = default;
  AccountRuntime& operator=(AccountRuntime&&) noexcept;
  ~AccountRuntime();

  const std::shared_ptr<AccountState>& state() const { return state_; }
  bool worker_running() const { return worker_.joinable(); }
  // Closes the request sender and joins the worker.
  void stop();

 private:
  std::shared_ptr<AccountState> state_;
  std::jthread worker_;
};

// QUILLORA_SITE_URL as set, when it is set.
std::optional<std::string> site_override_from_environment();

// The override when set, valid UTF-8 and not blank, else the build's site
// address; a rejected override is logged ("siteOverrideRejected") and marked.
SiteAddress choose_site(const std::optional<std::string>& site_override, const DiagnosticLogger& log);

AccountRuntime start_account(AccountStartupOptions options);

}  // namespace quillora::account
