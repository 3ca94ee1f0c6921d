/*
 * Keeps one widget position per arrangement of displays and carries the map to and from
 * ui-state.json. record_position turns an anchor into fractions of a display's free area, and
 * restore_anchor turns them back when the same arrangement returns. Reading is all or nothing: one
 * malformed entry discards every position. The sequence counter resumes from the largest number
 * read. UiStateWriter works on stamped copies of the map, so a slow thread cannot put an older map
 * over a newer one.
 */
#include "widget/widget_positions.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "runtime/thread_name.h"
#include "store/json_file.h"

namespace quillora::widget {

std::string arrangement_key(const std::vector<MonitorInfo>& monitors) {
  std::vector<std::string> parts;
  parts.reserve(monitors.size());
  for (const auto& m : monitors) {
    parts.push_back(m.name + "=" + std::to_string(m.monitor.left) + "," + std::to_string(m.monitor.top) + "," +
                    std::to_string(m.monitor.right) + "," + std::to_string(m.monitor.bottom));
  }
  // Sorting makes the key independent of the order in which displays are listed: B before A gives
  // the same key as A before B.
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) key += '|';
    key += parts[i];
  }
  return key;
}

bool record_position(SavedPositions& positions, uint64_t& sequence, const std::vector<MonitorInfo>& monitors,
                     Point anchor, WidgetSize size) {
  const uint64_t seq = ++sequence;
  const MonitorInfo* display = monitor_at(monitors, anchor.x, anchor.y);
  if (!display) return false;
  // The disc is measured at the scale under the anchor, because the fractions cover the work area
  // less the disc.
  const double d = disc_pixels_at(monitors, anchor, size);
  const Point f = fractions_in_area(work_area(*display), anchor, d);
  // Replaces the entry of a known arrangement, so the map grows only for a new key.
  positions[arrangement_key(monitors)] = SavedEntry{seq, SavedPosition{f.x, f.y, display->name}};
  // A loop, because a map read from a file is not capped: 35 entries plus a new one make 36, and
  // four are erased.
  while (positions.size() > kMaxSavedPositions) {
    auto oldest = positions.begin();
    for (auto it = positions.begin(); it != positions.end(); ++it) {
      if (it->second.sequence < oldest->second.sequence) oldest = it;  // the first in key order on ties
    }
    positions.erase(oldest);
  }
  return true;
}

std::optional<Point> restore_anchor(const SavedPositions& positions, const std::vector<MonitorInfo>& monitors,
                                    std::optional<Point> current, WidgetSize size) {
  // Without displays the key is empty and a file could hold that key; the empty check also keeps
  // monitors.front() below valid.
  if (auto it = positions.find(arrangement_key(monitors)); it != positions.end() && !monitors.empty()) {
    const SavedPosition& saved = it->second.position;
    const MonitorInfo* target = nullptr;
    for (const auto& m : monitors) {
      if (m.name == saved.monitor) {
        target = &m;
        break;
      }
    }
    // The name comes from the entry, not from its key, so a file can name a display that is not in
    // this arrangement. The primary display then stands in, or else the first one.
    if (!target) {
      for (const auto& m : monitors) {
        if (m.primary) {
          target = &m;
          break;
        }
      }
    }
    if (!target) target = &monitors.front();
    // The disc is sized at the target's own scale, not at that of the current anchor.
    return position_from_fractions(work_area(*target), saved.x, saved.y,
                                   round_half_away(target->scale * widget_dips(size).disc));
  }
  // Returned unchanged, even if it now lies off the displays; WidgetView::apply_screen_layout
  // clamps it afterwards.
  if (current) return current;
  return default_corner(monitors, size);
}

namespace {

// A non-negative integer written without a point or an exponent.
std::optional<uint64_t> whole_number(const nlohmann::json& v) {
  // The parser stores 7 as unsigned, but a value built in code from an int is signed, so both
  // kinds are accepted.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

std::optional<SavedPosition> read_position(const nlohmann::json& v) {
  const nlohmann::json *x = nullptr, *y = nullptr, *monitor = nullptr;
  if (v.is_object()) {
    // Three members that include these three names leave no room for others. The check must come
    // first, since operator[] on a const object needs the key to exist.
    if (v.size() != 3 || !v.contains("x") || !v.contains("y") || !v.contains("monitor")) return std::nullopt;
    x = &v["x"];
    y = &v["y"];
    monitor = &v["monitor"];
  } else if (v.is_array() && v.size() == 3) {
    // The positional form: [x, y, monitor].
    x = &v[0];
    y = &v[1];
    monitor = &v[2];
  } else {
    return std::nullopt;
  }
  if (!x->is_number() || !y->is_number() || !monitor->is_string()) return std::nullopt;
  return SavedPosition{x->get<double>(), y->get<double>(), monitor->get<std::string>()};
}

}  // namespace

std::optional<SavedPositions> read_saved_positions(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  SavedPositions positions;
  for (const auto& [key, member] : value.items()) {
    // Each member is a pair, [sequence, position], as ui_state_json writes it.
    if (!member.is_array() || member.size() != 2) return std::nullopt;
    const auto sequence = whole_number(member[0]);
    auto position = read_position(member[1]);
    if (!sequence || !position) return std::nullopt;
    positions[key] = SavedEntry{*sequence, std::move(*position)};
  }
  return positions;
}

std::optional<UiState> read_ui_state_value(const nlohmann::json& value) {
  const nlohmann::json* schema = nullptr;
  const nlohmann::json* widget_positions = nullptr;
  if (value.is_object()) {
    if (value.contains("schemaVersion")) schema = &value["schemaVersion"];
    if (value.contains("widgetPositions")) widget_positions = &value["widgetPositions"];
  } else if (value.is_array()) {
    // The positional form is [schemaVersion, widgetPositions], and either may be missing from the
    // end. In the object form other members are ignored, unlike in read_position.
    if (value.size() > 2) return std::nullopt;
    if (value.size() > 0) schema = &value[0];
    if (value.size() > 1) widget_positions = &value[1];
  } else {
    return std::nullopt;
  }
  if (schema) {
    // The version must fit 32 bits but does not select a format: 7 is read just like 1. A null
    // counts as present and fails.
    const auto version = whole_number(*schema);
    if (!version || *version > UINT32_MAX) return std::nullopt;
  }
  UiState state;
  if (widget_positions) {
    auto positions = read_saved_positions(*widget_positions);
    if (!positions) return std::nullopt;
    state.positions = std::move(*positions);
  }
  // New entries must sort as younger than the loaded ones: with sequences 3 and 9 read, the next
  // record gets 10.
  for (const auto& [key, entry] : state.positions) state.sequence = std::max(state.sequence, entry.sequence);
  return state;
}

UiState read_ui_state(const std::filesystem::path& data_folder, const ql::rt::Clock& clock) {
  const auto load = store::load_json_file(data_folder / kUiStateFileName, clock);
  if (load.outcome != store::JsonFileLoad::Outcome::Loaded) return {};
  return read_ui_state_value(load.document.value).value_or(UiState{});
}

namespace {

// ordered_json keeps insertion order, so schemaVersion comes first in the file and the entries
// follow the map's key order.
nlohmann::ordered_json ui_state_json(const SavedPositions& positions) {
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : positions) {
    nlohmann::ordered_json position = nlohmann::ordered_json::object();
    position["x"] = entry.position.x;
    position["y"] = entry.position.y;
    position["monitor"] = entry.position.monitor;
    members[key] = nlohmann::ordered_json::array({entry.sequence, std::move(position)});
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["schemaVersion"] = 1;
  file["widgetPositions"] = std::move(members);
  return file;
}

}  // namespace

std::string ui_state_text(const SavedPositions& positions) { return store::pretty_json_text(ui_state_json(positions)); }

UiStateWriter::UiStateWriter(std::filesystem::path data_folder, log::LogSender log)
    : file_(std::move(data_folder) / kUiStateFileName), log_(std::move(log)) {}

// The writer threads use this object, so they must end before its members are destroyed.
UiStateWriter::~UiStateWriter() { join_all(); }

store::IoResult UiStateWriter::write(const SavedPositions& positions, uint64_t stamp) {
  // Held through the file write, so that checking the stamp, writing and updating the stamp form
  // one step.
  std::lock_guard lock(write_mutex_);
  // Stamps start at 1 and written_stamp_ at 0, so the first copy passes. If copy 5 gets the lock
  // before copy 4, copy 4 is skipped here.
  if (stamp <= written_stamp_) return {};  // a newer copy is on disk already
  store::IoResult result = [&]() -> store::IoResult {
    try {
      return store::write_json_atomically(file_, ui_state_json(positions));
    } catch (const nlohmann::json::exception& e) {  // a display name that is not UTF-8
      return store::IoFailure{"InvalidInput", e.what()};
    }
  }();
  if (result.ok()) {
    // Advances only on success: if copy 5 fails, a waiting copy 4 may still be written.
    written_stamp_ = stamp;
  } else {
    log::log_event(log_, "store", "uiStateWriteFailed", {{"kind", result.failure().kind}});
  }
  return result;
}

void UiStateWriter::spawn_write(SavedPositions positions, uint64_t stamp) {
  std::lock_guard lock(threads_mutex_);
  // Writes take a moment; only a burst of them leaves finished threads to reap.
  while (threads_.size() >= kMaxWriterThreads) {
    // With 8 threads listed, the caller waits for the oldest. Joining under threads_mutex_ cannot
    // deadlock, because write takes only write_mutex_.
    threads_.front().join();
    threads_.erase(threads_.begin());
  }
  try {
    // The closure owns its copy of the map, so the caller may change the original at once.
    threads_.push_back(ql::rt::spawn_named("ql-ui-state", [this, p = std::move(positions), stamp] {
      (void)write(p, stamp);
    }));
  } catch (const std::system_error&) {
    // Not written this time; the next change writes the whole map.
  }
}

void UiStateWriter::join_all() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Taken out under the lock but joined outside it, so spawn_write is not blocked meanwhile.
    // Threads started after the swap are not waited for.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace quillora::widget
