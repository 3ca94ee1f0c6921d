#pragma once
// The widget's saved positions, one per arrangement of displays, and their
// file ui-state.json in the data folder. A position is kept as fractions of
// the free part of a display's work area, so it comes back to the same place
// on a display of another size or scale.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/structured_log.h"
#include "runtime/clock.h"
#include "store/io_failure.h"
#include "widget/widget_geometry.h"

namespace quillora::widget {

inline constexpr const char* kUiStateFileName = "ui-state.json";
inline constexpr size_t kMaxSavedPositions = 32;

// "name=left,top,right,bottom" of each display's monitor rectangle, sorted
// and joined with "|"; empty without displays. The scale is not part of it.
std::string arrangement_key(const std::vector<MonitorInfo>& monitors);

struct SavedPosition {
  double x = 0;  // 0..1 of the free width of the display's work area
  double y = 0;
  std::string monitor;  // the display's name
  bool operator==(const SavedPosition&) const = default;
};

struct SavedEntry {
  uint64_t sequence = 0;  // orders the entries by age
  SavedPosition position;
  bool operator==(const SavedEntry&) const = default;
};

// Arrangement key → entry, keys in byte order, at most 32.
using SavedPositions = std::map<std::string, SavedEntry>;

// Stores the anchor for the current arrangement under the next sequence
// (the number is used up even when nothing is stored). The oldest entries go
// beyond 32. False without displays.
bool record_position(SavedPositions& positions, uint64_t& sequence, const std::vector<MonitorInfo>& monitors,
                     Point anchor, WidgetSize size);

// The anchor after a display change: the saved place for this arrangement,
// else the current anchor, else the default corner; none when none applies.
std::optional<Point> restore_anchor(const SavedPositions& positions, const std::vector<MonitorInfo>& monitors,
                                    std::optional<Point> current, WidgetSize size);

// widgetPositions as read from the file; none on any format error.
std::optional<SavedPositions> read_saved_positions(const nlohmann::json& value);

struct UiState {
  SavedPositions positions;
  uint64_t sequence = 0;  // the largest sequence read, 0 when none
};

// The file's whole value; none on a format error.
std::optional<UiState> read_ui_state_value(const nlohmann::json& value);
// Reads the data folder's ui-state.json at start-up. A missing, unreadable,
// corrupt (moved aside) or malformed file gives no positions.
UiState read_ui_state(const std::filesystem::path& data_folder, const ql::rt::Clock& clock);

// The file's text: schemaVersion 1 and the positions, pretty-printed.
std::string ui_state_text(const SavedPositions& positions);

// Writes ui-state.json, one write at a time. Each copy of the map carries a
// stamp taken when the copy was made; a copy older than the last one written
// is skipped, so the newest map wins whatever order writers get the lock.
class UiStateWriter {
 public:
  UiStateWriter(std::filesystem::path data_folder, log::LogSender log);

  // The stamp of a copy made now; take it together with the copy.
  uint64_t next_stamp() { return ++stamps_; }

  // Writes the copy unless a newer one was written. A failure is logged
  // ("store", "uiStateWriteFailed", {"kind"}) and returned.
  store::IoResult write(const SavedPositions& positions, uint64_t stamp);

  // The same on a thread "ql-ui-state"; a thread that cannot start is ignored.
  void spawn_write(SavedPositions positions, uint64_t stamp);

  // Waits for the writer threads started so far.
  void join_all();
  ~UiStateWriter();

 private:
  std::filesystem::path file_;
  log::LogSender log_;
  std::atomic<uint64_t> stamps_{0};
  std::mutex write_mutex_;  // the ui-state write lock
  uint64_t written_stamp_ = 0;
  static constexpr size_t kMaxWriterThreads = 8;
  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace quillora::widget
