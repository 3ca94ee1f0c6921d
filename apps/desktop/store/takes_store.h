#pragma once
// The takes: one record per recording in takes.json, newest first, with the
// take's WAV file in the audio folder. The pipeline creates and moves takes
// through their states; the take commands read, change and delete them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data_folder.h"
#include "store/dictation_language.h"
#include "store/enum_text.h"
#include "store/io_failure.h"
#include "store/save_guard.h"
#include "store/settings.h"
#include "store/store_context.h"

namespace quillora::store {

enum class TakeStatus : uint8_t { Recorded, Transcribing, Done, Failed };
enum class Delivery : uint8_t { Pasted, Copied, NotInserted };
enum class PolishState : uint8_t { Pending, Applied, Skipped };
enum class PolishReason : uint8_t {
  Empty, Timeout, Rejected, Declined, TooLong, Unavailable,
  SignInRequired, PlanRequired, InsufficientCredits, Offline, ServiceUnavailable,
};

template <> struct EnumTexts<TakeStatus> {
  static constexpr std::array<std::string_view, 4> texts{"recorded", "transcribing", "done", "failed"};
};
template <> struct EnumTexts<Delivery> {
  static constexpr std::array<std::string_view, 3> texts{"pasted", "copied", "notInserted"};
};
template <> struct EnumTexts<PolishState> {
  static constexpr std::array<std::string_view, 3> texts{"pending", "applied", "skipped"};
};
template <> struct EnumTexts<PolishReason> {
  static constexpr std::array<std::string_view, 11> texts{
      "empty",        "timeout",      "rejected",           "declined", "too_long",          "unavailable",
      "signInRequired", "planRequired", "insufficientCredits", "offline", "serviceUnavailable"};
};

struct PolishRecord {
  PolishState state = PolishState::Pending;
  PolishMode mode = PolishMode::Prompt;
  std::optional<PolishReason> reason;
  std::optional<uint32_t> credits_charged;
  uint32_t attempts = 1;
  bool single_line = false;
  bool operator==(const PolishRecord&) const = default;
};

struct TakeRecord {
  std::string id;          // UUID version 4
  std::string created_at;  // RFC 3339 UTC with milliseconds
  TakeStatus status = TakeStatus::Recorded;
  uint32_t duration_ms = 0;
  std::optional<std::string> audio_file;  // "take-<N>.wav" inside the audio folder
  std::optional<std::string> text;
  uint32_t words = 0;
  std::optional<std::string> error_code;
  EngineChoice engine = EngineChoice::Local;
  DictationLanguage language;
  std::optional<TierId> tier;
  std::optional<Delivery> delivery;
  uint32_t attempts = 0;
  bool alternate = false;
  std::optional<std::string> original_text;
  std::optional<PolishRecord> polish;
  bool operator==(const TakeRecord&) const = default;
};

inline constexpr const char* kTakesFileName = "takes.json";
// The data folder's layout is the platform's to name.
inline constexpr const char* kAudioFolderName = platform::kAudioFolderName;
inline constexpr size_t kTakePreviewChars = 200;

struct TakesStore {
  std::filesystem::path path;
  std::filesystem::path audio_folder;
  std::vector<TakeRecord> takes;  // always in take order
  uint32_t revision = 0;          // file revision
  SaveGuard guard;
};

// Start-up load: reads takes.json leniently, sorts, turns takes left
// transcribing or with a pending polish by the previous run into failed
// "interrupted" / skipped timeout (saved once), and logs "store" events:
// takesInterrupted, takeWriteFailed and recordsDropped (with the dictionary's
// skipped count).
TakesStore load_takes_store(const std::filesystem::path& data_folder, size_t dictionary_skipped,
                            const StoreContext& ctx);

// Days a retention keeps a take; none for Forever.
std::optional<int64_t> retention_days(HistoryRetention retention);

// Whether the take was created before the retention period ending at now_ms.
// A take still being transcribed or polished, or whose time cannot be read, is kept.
bool take_expired(const TakeRecord& take, HistoryRetention retention, int64_t now_ms);

// Drops the expired takes: takes.json is saved first, then their WAV files are
// removed through take_audio_path. Logs "store" takesExpired {count,
// filesRemoved} or takeWriteFailed {kind}. Returns the number dropped (0 when
// nothing expired or the save failed, in which case nothing is removed).
size_t drop_expired_takes(TakesStore& store, HistoryRetention retention, const StoreContext& ctx);

// Which keys of a stored take were given twice.
struct KeyRepeats {
  bool take = false;
  bool polish = false;
};

// One stored take, or none when it cannot be read. An audioFile that is not a
// take file name ("take-<digits>.wav") is read as no audio.
std::optional<TakeRecord> parse_take_record(const nlohmann::json& element, KeyRepeats repeats = {});

// A take's language: a JSON text, "auto" in any letter case or a dictation
// language code, white space around ignored; none for anything else.
std::optional<DictationLanguage> next_language_element(const nlohmann::json& value);

// Writes the new list with the file revision + 1 and adopts it; on failure
// the store is unchanged.
IoResult save_takes(TakesStore& store, std::vector<TakeRecord> takes, const StoreContext& ctx);

// True when a sorts before b in take order: newest first, by createdAt and
// then id compared as bytes, both descending.
bool take_order_before(const TakeRecord& a, const TakeRecord& b);
// Inserts take before the first take that sorts below it.
void insert_in_take_order(std::vector<TakeRecord>& takes, TakeRecord take);

const TakeRecord* find_take(const std::vector<TakeRecord>& takes, std::string_view id);
TakeRecord* find_take(std::vector<TakeRecord>& takes, std::string_view id);

// "take-<digits>.wav".
bool is_take_audio_file_name(std::string_view name);
// The take's audio path inside the audio folder (existing or not), or none
// when the take names no audio or an unsafe name. Use this to remove a take's file.
std::optional<std::filesystem::path> take_audio_path(const std::filesystem::path& audio_folder, const TakeRecord& take);
// take_audio_path when it names an existing regular file (not a folder, not a link).
std::optional<std::filesystem::path> existing_take_audio_path(const std::filesystem::path& audio_folder,
                                                              const TakeRecord& take);

// The first 200 scalar values of text; empty when there is none.
std::string take_text_preview(const std::optional<std::string>& text);

// The take as an object with its sixteen keys in record order.
nlohmann::ordered_json take_record_json(const TakeRecord& take);

}  // namespace quillora::store
