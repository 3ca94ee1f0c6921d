/*
 * Reads, holds and writes the list of takes. load_takes_store turns each array element into a
 * TakeRecord through parse_take_record, sorts the list newest first, and closes takes that an
 * ended run left open. That repair and drop_expired_takes both store their result through
 * save_takes, which writes the whole file before it replaces the list in memory. Paths to audio
 * files are built only from names that pass is_take_audio_file_name.
 */
#include "store/takes_store.h"

#include <sys/stat.h>

#include <algorithm>

#include "store/json_file.h"
#include "store/record_reader.h"
#include "store/unicode_text.h"
#include "runtime/time_format.h"

namespace quillora::store {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The reads note a failure in r and carry on, so p may be incomplete until r.ok() is asked at the
// end.
std::optional<PolishRecord> parse_polish(const json& element, bool key_repeated) {
  RecordReader r(element, {"state", "mode", "reason", "creditsCharged", "attempts", "singleLine"}, key_repeated);
  PolishRecord p;
  p.state = r.enumeration<PolishState>("state");
  p.mode = r.enumeration<PolishMode>("mode");
  p.reason = r.optional_enumeration<PolishReason>("reason");
  p.credits_charged = r.optional_u32("creditsCharged");
  p.attempts = r.u32("attempts");
  p.single_line = r.boolean_or("singleLine", false);
  if (!r.ok()) return std::nullopt;
  return p;
}

template <typename T, typename Fn>
ordered_json optional_json(const std::optional<T>& value, Fn&& to_json) {
  return value ? ordered_json(to_json(*value)) : ordered_json(nullptr);
}

ordered_json polish_json(const PolishRecord& p) {
  ordered_json out = ordered_json::object();
  out["state"] = enum_text(p.state);
  out["mode"] = enum_text(p.mode);
  out["reason"] = optional_json(p.reason, [](PolishReason r) { return enum_text(r); });
  out["creditsCharged"] = optional_json(p.credits_charged, [](uint32_t n) { return n; });
  out["attempts"] = p.attempts;
  out["singleLine"] = p.single_line;
  return out;
}

// Turns what an ended run left unfinished into its final state; true when
// the take changed.
bool fix_up_interrupted(TakeRecord& take) {
  // Both blocks below may apply to one take, which still counts once. Neither state is left
  // afterwards, so a second call returns false.
  bool changed = false;
  if (take.status == TakeStatus::Transcribing) {
    take.status = TakeStatus::Failed;
    take.error_code = "interrupted";
    changed = true;
  }
  if (take.polish && take.polish->state == PolishState::Pending) {
    take.polish->state = PolishState::Skipped;
    take.polish->reason = PolishReason::Timeout;
    // A delivery already recorded stays as it is; only an empty one becomes NotInserted.
    if (!take.delivery) take.delivery = Delivery::NotInserted;
    changed = true;
  }
  return changed;
}

}  // namespace

std::optional<DictationLanguage> next_language_element(const json& value) {
  // get_ref throws on a value of another type, so this check must come first.
  if (!value.is_string()) return std::nullopt;
  return parse_dictation_language(value.get_ref<const std::string&>());
}

std::optional<TakeRecord> parse_take_record(const json& element, KeyRepeats repeats) {
  RecordReader r(element,
                 {"id", "createdAt", "status", "durationMs", "audioFile", "text", "words", "errorCode", "engine",
                  "language", "tier", "delivery", "attempts", "alternate", "originalText", "polish"},
                 repeats.take);
  TakeRecord t;
  t.id = r.text("id");
  t.created_at = r.text("createdAt");
  t.status = r.enumeration<TakeStatus>("status");
  t.duration_ms = r.u32("durationMs");
  t.audio_file = r.optional_text("audioFile");
  t.text = r.optional_text("text");
  t.words = r.u32("words");
  t.error_code = r.optional_text("errorCode");
  t.engine = r.enumeration<EngineChoice>("engine");
  if (const json* lang = r.required("language")) {
    if (auto parsed = next_language_element(*lang))
      t.language = *parsed;
    else
      r.refuse();
  }
  t.tier = r.optional_enumeration<TierId>("tier");
  t.delivery = r.optional_enumeration<Delivery>("delivery");
  t.attempts = r.u32_or("attempts", 0);
  t.alternate = r.boolean_or("alternate", false);
  t.original_text = r.optional_text("originalText");
  // A missing or null polish is accepted as none; one that is present but bad refuses the whole
  // take, not just this part.
  if (const json* polish = r.find("polish"); polish && !polish->is_null()) {
    if (auto p = parse_polish(*polish, repeats.polish))
      t.polish = std::move(*p);
    else
      r.refuse();
  }
  if (!r.ok()) return std::nullopt;
  // The file name leads to files that commands read and delete: anything but
  // a take file name (a path, "..", another file) means no audio.
  if (t.audio_file && !is_take_audio_file_name(*t.audio_file)) t.audio_file.reset();
  return t;
}

// Writes the same sixteen keys that parse_take_record reads, in a fixed order, with null for empty
// optionals. A new field needs both functions and the key list there.
ordered_json take_record_json(const TakeRecord& t) {
  const auto text = [](const std::string& s) { return s; };
  ordered_json out = ordered_json::object();
  out["id"] = t.id;
  out["createdAt"] = t.created_at;
  out["status"] = enum_text(t.status);
  out["durationMs"] = t.duration_ms;
  out["audioFile"] = optional_json(t.audio_file, text);
  out["text"] = optional_json(t.text, text);
  out["words"] = t.words;
  out["errorCode"] = optional_json(t.error_code, text);
  out["engine"] = enum_text(t.engine);
  out["language"] = t.language.text();
  out["tier"] = optional_json(t.tier, [](TierId id) { return enum_text(id); });
  out["delivery"] = optional_json(t.delivery, [](Delivery d) { return enum_text(d); });
  out["attempts"] = t.attempts;
  out["alternate"] = t.alternate;
  out["originalText"] = optional_json(t.original_text, text);
  out["polish"] = t.polish ? polish_json(*t.polish) : ordered_json(nullptr);
  return out;
}

// The greater created_at comes first and equal stamps fall back to the greater id, so "b" precedes
// "a". Stamps are compared as text, which follows time as long as they share one format and
// offset. Equal takes give false both ways, as std::stable_sort requires.
bool take_order_before(const TakeRecord& a, const TakeRecord& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

// Needs takes to be in take order already: the new take goes before the first one it precedes, or
// at the end. Inserting can move the elements, so pointers from find_take are no longer valid
// afterwards.
void insert_in_take_order(std::vector<TakeRecord>& takes, TakeRecord take) {
  auto at = std::find_if(takes.begin(), takes.end(),
                         [&](const TakeRecord& other) { return take_order_before(take, other); });
  takes.insert(at, std::move(take));
}

// Gives null for an unknown id. The pointer leads into takes and must not be used after the vector
// changes, for example through save_takes on the same store.
const TakeRecord* find_take(const std::vector<TakeRecord>& takes, std::string_view id) {
  for (const TakeRecord& t : takes)
    if (t.id == id) return &t;
  return nullptr;
}

TakeRecord* find_take(std::vector<TakeRecord>& takes, std::string_view id) {
  for (TakeRecord& t : takes)
    if (t.id == id) return &t;
  return nullptr;
}

bool is_take_audio_file_name(std::string_view name) {
  constexpr std::string_view prefix = "take-";
  constexpr std::string_view suffix = ".wav";
  // Prefix and suffix take 9 characters, so "take-.wav" fails here and "take-7.wav", with 10, goes
  // on. The test also keeps the subtraction below from wrapping.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.size() <= 20 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name is checked again because a TakeRecord can be filled without parse_take_record. The
// result does not say whether the file exists.
std::optional<std::filesystem::path> take_audio_path(const std::filesystem::path& audio_folder, const TakeRecord& take) {
  if (!take.audio_file || !is_take_audio_file_name(*take.audio_file)) return std::nullopt;
  return audio_folder / *take.audio_file;
}

std::optional<std::filesystem::path> existing_take_audio_path(const std::filesystem::path& audio_folder,
                                                              const TakeRecord& take) {
  auto path = take_audio_path(audio_folder, take);
  if (!path) return std::nullopt;
  struct stat st;
  // lstat: a link inside the audio folder could lead anywhere.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

std::string take_text_preview(const std::optional<std::string>& text) {
  if (!text) return {};
  return std::string(first_scalars(*text, kTakePreviewChars));
}

// Expects the complete new list, by value so that the caller can move it in. A refusal by the
// guard or a failed write returns before store.revision and store.takes are set: from revision 7,
// success leaves 8 in file and memory, failure leaves 7 in memory.
IoResult save_takes(TakesStore& store, std::vector<TakeRecord> takes, const StoreContext& ctx) {
  if (IoResult guarded = store.guard.before_save(ctx); !guarded.ok()) return guarded;
  const uint32_t revision = store.revision + 1;  // wraps to 0 after 4294967295
  ordered_json file = ordered_json::object();
  file["schemaVersion"] = 1;
  file["revision"] = revision;
  ordered_json list = ordered_json::array();
  for (const TakeRecord& t : takes) list.push_back(take_record_json(t));
  file["takes"] = std::move(list);
  if (IoResult written = write_json_atomically(store.path, file); !written.ok()) return written;
  store.revision = revision;
  store.takes = std::move(takes);
  return {};
}

TakesStore load_takes_store(const std::filesystem::path& data_folder, size_t dictionary_skipped,
                            const StoreContext& ctx) {
  TakesStore store;
  store.path = data_folder / kTakesFileName;
  store.audio_folder = data_folder / kAudioFolderName;
  const JsonFileLoad load = load_json_file(store.path, *ctx.clock);
  store.guard = SaveGuard::after_load(store.path, load, ctx);

  size_t skipped = 0;
  if (load.outcome == JsonFileLoad::Outcome::Loaded && load.document.value.is_object()) {
    const json& root = load.document.value;
    if (auto it = root.find("takes"); it != root.end() && it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) {
        // A parsed object holds each key once, so repeated keys can only be learnt from the loaded
        // document, asked by JSON pointer: "/takes/0" for the first take and "/takes/0/polish" for
        // its polish.
        const std::string pointer = "/takes/" + std::to_string(i);
        const KeyRepeats repeats{load.document.has_duplicate_key(pointer),
                                 load.document.has_duplicate_key(pointer + "/polish")};
        // One bad element costs only itself. It is counted but not held in memory, so the next
        // save writes the list without it.
        if (auto take = parse_take_record((*it)[i], repeats))
          store.takes.push_back(std::move(*take));
        else
          ++skipped;
      }
    }
    // insert_in_take_order relies on this order, whatever the order in the file.
    std::stable_sort(store.takes.begin(), store.takes.end(), take_order_before);
    if (auto it = root.find("revision"); it != root.end()) store.revision = json_u32(*it).value_or(0);
  }

  // The repair works on a copy: if the save fails, store.takes still has the records as read, open
  // states included.
  std::vector<TakeRecord> fixed = store.takes;
  size_t changed = 0;
  for (TakeRecord& take : fixed)
    if (fix_up_interrupted(take)) ++changed;
  if (changed > 0) {
    if (IoResult saved = save_takes(store, std::move(fixed), ctx); saved.ok())
      log::log_event(ctx.log, "store", "takesInterrupted", {{"count", changed}}, *ctx.clock);
    else
      log::log_event(ctx.log, "store", "takeWriteFailed", {{"kind", saved.failure().kind}}, *ctx.clock);
  }

  if (dictionary_skipped > 0 || skipped > 0)
    log::log_event(ctx.log, "store", "recordsDropped", {{"dictionary", dictionary_skipped}, {"takes", skipped}},
                   *ctx.clock);
  return store;
}

// No value means no limit. Without a default label a compiler can warn when a new enumerator is
// not handled.
std::optional<int64_t> retention_days(HistoryRetention retention) {
  switch (retention) {
    case HistoryRetention::Days30: return 30;
    case HistoryRetention::Days90: return 90;
    case HistoryRetention::Forever: break;
  }
  return std::nullopt;
}

// Unfinished takes are kept whatever their age, and so is one whose created_at does not parse,
// since its age is unknown.
bool take_expired(const TakeRecord& take, HistoryRetention retention, int64_t now_ms) {
  const std::optional<int64_t> days = retention_days(retention);
  if (!days) return false;
  if (take.status == TakeStatus::Transcribing) return false;
  if (take.polish && take.polish->state == PolishState::Pending) return false;
  const std::optional<int64_t> created = ql::rt::parse_rfc3339_millis(take.created_at);
  if (!created) return false;
  // Thirty days are 2,592,000,000 ms: a take of exactly that age stays, and one a millisecond
  // older expires. The product needs more than 32 bits, which days as int64_t provides.
  return *created < now_ms - *days * 86'400'000;
}

size_t drop_expired_takes(TakesStore& store, HistoryRetention retention, const StoreContext& ctx) {
  const int64_t now_ms = static_cast<int64_t>(now_unix_ms(*ctx.clock));
  std::vector<TakeRecord> kept;
  std::vector<TakeRecord> expired;
  // Copies, not moves, so store.takes is intact if the save fails. Both lists keep the order of
  // the takes.
  for (const TakeRecord& take : store.takes)
    (take_expired(take, retention, now_ms) ? expired : kept).push_back(take);
  if (expired.empty()) return 0;
  // The records go first. Were the files deleted before a save that then fails, the list would
  // still name audio that is gone.
  if (IoResult saved = save_takes(store, std::move(kept), ctx); !saved.ok()) {
    log::log_event(ctx.log, "store", "takeWriteFailed", {{"kind", saved.failure().kind}}, *ctx.clock);
    return 0;
  }
  size_t files_removed = 0;
  for (const TakeRecord& take : expired) {
    const std::optional<std::filesystem::path> audio = existing_take_audio_path(store.audio_folder, take);
    std::error_code ec;
    // The error_code form reports a failure without throwing; a file that cannot be removed stays
    // on disk and is just not counted.
    if (audio && std::filesystem::remove(*audio, ec)) ++files_removed;
  }
  log::log_event(ctx.log, "store", "takesExpired", {{"count", expired.size()}, {"filesRemoved", files_removed}},
                 *ctx.clock);
  // Counts takes, not files; a 0 from this function can also mean that the save failed.
  return expired.size();
}

}  // namespace quillora::store
