/*
 * Converts the protocol's enums to and from their wire texts, using an enumerator's numeric value
 * as the index into a constant table. Where both directions exist they read the same table, so a
 * text that was written parses back to the same value. The language helpers check a code against
 * one fixed list.
 */
#include "protocol/wire_types.h"

#include <array>

#include "runtime/utf8.h"

namespace ql::local {

namespace {

// The texts must stand in the enumerator order of wire_types.h: LocalTier::Lite is 2 and so gives
// "local-lite". An entry added in one place alone shifts the texts after it.
constexpr std::array<std::string_view, 5> kTiers = {"local-english", "local-live", "local-lite", "local-standard",
                                                    "local-pro"};
constexpr std::array<std::string_view, 7> kFiles = {"english-v1",  "live-v1", "lite-v1", "standard-v1",
                                                    "pro-v1",      "lid-v1",  "vad-v1"};
constexpr std::array<std::string_view, 3> kLoadDevices = {"auto", "cpu", "gpu"};
constexpr std::array<std::string_view, 2> kDevices = {"cpu", "gpu"};
constexpr std::array<std::string_view, 4> kLevels = {"error", "warn", "info", "debug"};
constexpr std::array<std::string_view, 9> kErrors = {
    "local_gpu_failed", "local_model_invalid", "local_model_missing", "local_oom",      "local_timeout",
    "local_cancelled",  "local_bad_audio",     "local_runtime_missing", "local_protocol"};

// The match is exact and case-sensitive, so "CPU" is not found. E has to count up from 0 without
// gaps for the cast to be right.
template <class E, size_t N>
std::optional<E> find(const std::array<std::string_view, N>& table, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (table[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// The index is not checked, so the argument must be a named enumerator.
std::string_view tier_text(LocalTier t) { return kTiers[static_cast<size_t>(t)]; }
std::string_view model_file_text(ModelFileId f) { return kFiles[static_cast<size_t>(f)]; }
std::string_view load_device_text(LoadDevice d) { return kLoadDevices[static_cast<size_t>(d)]; }
std::string_view device_text(Device d) { return kDevices[static_cast<size_t>(d)]; }
std::string_view log_level_text(LogLevel l) { return kLevels[static_cast<size_t>(l)]; }
std::string_view local_error_text(LocalError e) { return kErrors[static_cast<size_t>(e)]; }
std::optional<LocalTier> parse_tier(std::string_view s) { return find<LocalTier>(kTiers, s); }
std::optional<ModelFileId> parse_model_file(std::string_view s) { return find<ModelFileId>(kFiles, s); }
std::optional<LoadDevice> parse_load_device(std::string_view s) { return find<LoadDevice>(kLoadDevices, s); }
std::optional<LogLevel> parse_log_level(std::string_view s) { return find<LogLevel>(kLevels, s); }

// Relies on the first five ModelFileId values following the order of LocalTier: Standard is 3 in
// both, giving StandardV1.
ModelFileId tier_model_file(LocalTier t) { return static_cast<ModelFileId>(static_cast<uint8_t>(t)); }

bool is_retryable(LocalError e) {
  return e != LocalError::ModelInvalid && e != LocalError::ModelMissing && e != LocalError::BadAudio;
}

const std::vector<std::string_view>& dictation_languages() {
  static const std::vector<std::string_view> codes = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                                      "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl",
                                                      "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
  return codes;
}

bool is_dictation_language(std::string_view code) {
  for (auto c : dictation_languages())
    if (c == code) return true;
  return false;
}

std::optional<std::optional<std::string>> parse_request_language(std::string_view text) {
  const std::string_view trimmed = ql::rt::trim_unicode_white_space(text);
  std::string lowered(trimmed);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The inner type is spelled out because a plain std::nullopt would empty the outer optional and
  // mean "unusable". So " AUTO " gives an empty inner value, "DE" gives "de" and "xx" gives
  // nullopt.
  if (lowered == "auto") return std::optional<std::string>{};
  if (is_dictation_language(lowered)) return std::optional<std::string>{lowered};
  return std::nullopt;
}

}  // namespace ql::local
