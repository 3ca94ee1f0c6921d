#pragma once
// Polishing one transcript through the account service's polishing
// function. polish_text never fails: every refusal, time-out or service
// error becomes a skipped outcome with a reason and the input text. Called on
// worker threads only ("ql-transcribe", "ql-polish-retry"); one call makes
// at most two requests and waits at most its deadline (3 to 10 s, growing
// with the word count) plus the dictionary step. Neither the token, the API
// key nor any text is ever logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/api.h"
#include "account/state.h"
#include "dictionary/matcher.h"
#include "log/structured_log.h"
#include "platform/linux/https_transport.h"
#include "polish/polish_wire.h"
#include "runtime/clock.h"

namespace quillora::polish {

inline constexpr std::string_view kPolishFunctionPath = "/functions/v1/quillora-polish";
inline constexpr std::chrono::seconds kMaxDeadline{10};
inline constexpr std::chrono::seconds kBaseDeadline{3};
inline constexpr std::chrono::milliseconds kDeadlinePerWord{80};
inline constexpr std::chrono::seconds kConnectLimit{5};
// A retry-after answer blocks polishing for at most this long.
inline constexpr std::chrono::hours kMaxRetryAfter{1};

// The program's one polishing client: where to send, the public API key and
// the transport (its user agent "Quillora/<version>"), and the retry-after
// block shared by both worker threads.
class PolishClient {
 public:
  PolishClient(std::string endpoint, std::string api_key, std::shared_ptr<platform::HttpsTransport> transport);

  const std::string& endpoint() const { return endpoint_; }
  const std::string& api_key() const { return api_key_; }
  platform::HttpsTransport& transport() const { return *transport_; }

  // True while a retry-after block holds at now.
  bool blocked(ql::rt::MonoTime now) const;
  std::optional<ql::rt::MonoTime> blocked_until() const;
  // Sets the block to now + wait, the wait cut to one hour and the sum
  // saturating; a later block replaces an earlier one.
  void block_for(ql::rt::MonoTime now, std::chrono::milliseconds wait);

 private:
  std::string endpoint_;
  std::string api_key_;
  std::shared_ptr<platform::HttpsTransport> transport_;
  mutable std::mutex mutex_;
  std::optional<ql::rt::MonoTime> blocked_until_;
};

// The client of the account service's configuration: endpoint = base
// address + "/functions/v1/quillora-polish", the same API key.
std::shared_ptr<PolishClient> make_polish_client(const account::api::AccountConfig& config,
                                                 std::shared_ptr<platform::HttpsTransport> transport);

// One transcript to polish.
struct PolishRequest {
  std::string text;                        // after the dictionary step
  std::vector<std::string> applied_terms;  // the terms the dictionary put in
  std::optional<std::string> language;     // the take's language; none: auto
  std::optional<std::string> detected_language;
  uint32_t words = 0;  // count_words of text
};

struct PolishOutcome {
  std::string text;  // the polished text, or the input text when skipped
  std::optional<uint32_t> credits_charged;
  uint32_t attempts = 1;
  bool single_line = false;
  PolishState state = PolishState::Skipped;
  PolishMode mode = PolishMode::Prompt;
  std::optional<PolishReason> reason;
  uint32_t words = 0;  // count_words of text

  // The take's polish record of this outcome.
  PolishRecord record() const;
};

// What polishing reads of the program's stores. Each call takes one lock
// (the settings lock, the dictionary lock) and releases it before returning.
class PolishStores {
 public:
  virtual ~PolishStores() = default;
  // polish.customInstructions.
  virtual std::string custom_instructions() = 0;
  // voice.techTerms.
  virtual bool tech_terms() = 0;
  // The text after the user dictionary pass (apply_dictionary_to_text).
  virtual std::string apply_dictionary_to_text(std::string_view text, const dictionary::DictionaryOptions& options) = 0;
  // The terms the transcript pass applies (apply_dictionary_to_transcript).
  virtual std::vector<std::string> dictionary_terms(std::string_view text,
                                                    const dictionary::DictionaryOptions& options) = 0;
};

// Everything polish_text uses. The account state gives the cloud access
// value, the tokens and the credits refresh; the client is absent when the
// program has no account service address.
struct PolishServices {
  std::shared_ptr<PolishClient> client;
  std::shared_ptr<account::AccountState> account;
  std::shared_ptr<PolishStores> stores;
  log::LogSender log;
  const ql::rt::Clock* clock = &ql::rt::system_clock();
};

// Polishes request.text. pending carries attempts, singleLine and mode (the
// caller counts attempts); the outcome carries them on.
PolishOutcome polish_text(const PolishServices& services, const PolishRequest& request, const PolishRecord& pending);

// The polishing step as the workers reach it, so their tests can stand in
// for the service.
class Polisher {
 public:
  virtual ~Polisher() = default;
  virtual PolishOutcome polish(const PolishRequest& request, const PolishRecord& pending) = 0;
};

// polish_text over the program's services.
class ServicePolisher final : public Polisher {
 public:
  explicit ServicePolisher(PolishServices services) : services_(std::move(services)) {}
  PolishOutcome polish(const PolishRequest& request, const PolishRecord& pending) override {
    return polish_text(services_, request, pending);
  }

 private:
  PolishServices services_;
};

// What an answer means for the take.
struct PolishDecision {
  std::optional<std::string> text;  // Applied only
  std::optional<uint32_t> credits_charged;
  std::optional<PolishReason> reason;  // none: applied
};

// Maps one answer; a retry-after failure arms the client's block from now.
PolishDecision polish_outcome_to_state(PolishClient& client, const PolishResponse& response, ql::rt::MonoTime now);

// The deadline of a call started at start for a text of that many words:
// start + min(10 s, 3 s + 80 ms per word).
ql::rt::MonoTime polish_deadline(ql::rt::MonoTime start, uint32_t words);

}  // namespace quillora::polish
