#pragma once
// Loading and atomically replacing the JSON data files of the data folder
// (settings.json, bindings.json, dictionary.json, takes.json, ui-state.json).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "store/io_failure.h"

namespace quillora::store {

// Files larger than this are not read: the load gives Unreadable.
inline constexpr uint64_t kMaxDataFileBytes = 256ull * 1024 * 1024;
// Arrays and objects nested this deep or deeper make a file Corrupt.
inline constexpr size_t kMaxJsonDepth = 128;

// A parsed data file. A key given twice in one object keeps its last value;
// the object is listed (as a JSON pointer, "" for the top level) so that
// readers which refuse such records can do so.
struct JsonDocument {
  nlohmann::json value;
  std::set<std::string> objects_with_duplicate_keys;

  bool has_duplicate_key(std::string_view json_pointer) const {
    return objects_with_duplicate_keys.count(std::string(json_pointer)) != 0;
  }
};

struct JsonFileLoad {
  enum class Outcome {
    Missing,     // the file or its folder does not exist
    Loaded,      // document holds the parsed value
    Corrupt,     // not valid JSON; moved to quarantine_path when that worked
    Unreadable,  // exists but could not be read; reason says why (left in place)
  };
  Outcome outcome = Outcome::Missing;
  JsonDocument document;
  std::optional<std::filesystem::path> quarantine_path;
  std::string reason;
};

struct LoadOptions {
  uint64_t max_bytes = kMaxDataFileBytes;
};

// Reads and parses one data file; moves a damaged file aside to
// "<name>.corrupt-<unix ms>" (a "-<n>" suffix keeps earlier copies of the
// same millisecond). Never fails; every problem is one of the outcomes.
JsonFileLoad load_json_file(const std::filesystem::path& path, const ql::rt::Clock& clock,
                            const LoadOptions& options = {});

// Parses data-file text: JSON white space around one value; a byte-order mark,
// trailing data, bytes that are not UTF-8 and nesting of kMaxJsonDepth levels
// or more are refused. Duplicate keys are recorded, not refused.
std::optional<JsonDocument> parse_data_file_text(std::string_view text);

// The pretty form of every data file: two-space indentation, "key": value,
// no line break after the last bracket. Throws nlohmann::json::exception for
// strings that are not UTF-8.
std::string pretty_json_text(const nlohmann::json& value);
std::string pretty_json_text(const nlohmann::ordered_json& value);

// Replaces path with the pretty text of document: the path names the complete
// old or the complete new file at every moment. A symbolic link at the path is
// refused ("PermissionDenied"); the temporary "<name>.tmp" is created anew,
// never through a link, flushed, renamed over the target, and the folder flushed.
IoResult write_json_atomically(const std::filesystem::path& path, const nlohmann::json& document);
IoResult write_json_atomically(const std::filesystem::path& path, const nlohmann::ordered_json& document);
// The same for text the caller produced itself. The new file is created with
// mode (less the umask); the data files are the user's own (kPrivateFileMode).
constexpr mode_t kPrivateFileMode = 0600;
IoResult write_text_atomically(const std::filesystem::path& path, std::string_view text,
                               mode_t mode = kPrivateFileMode);

// A whole regular file read at once (close-on-exec; a FIFO or other special
// file is refused without waiting), at most max_bytes.
struct ReadOutcome {
  int error = 0;  // errno of the failure, 0 on success
  std::string reason;
  std::string bytes;
};
ReadOutcome read_whole_file(const std::filesystem::path& path, uint64_t max_bytes);

// Best-effort flush of the folder holding path; never fails.
void sync_parent_dir(const std::filesystem::path& path);

// Current UTC time in Unix milliseconds; 0 before 1970.
uint64_t now_unix_ms(const ql::rt::Clock& clock);

// Moves the file at path to "<name>.<tag>-<unix ms>" in the same folder without
// replacing any existing file (a "-<n>" suffix is added when the name is taken).
struct MoveAside {
  IoResult result;
  std::filesystem::path moved_to;  // set on success
};
MoveAside move_aside(const std::filesystem::path& path, std::string_view tag, const ql::rt::Clock& clock);

}  // namespace quillora::store
