#include "insert/clipboard_snapshot.h"

#include <algorithm>
#include <array>
#include <set>

#include "runtime/utf8.h"

namespace ql::engine::insert {

namespace {

constexpr std::string_view kUtf8String = "UTF8_STRING";
constexpr std::string_view kImagePng = "image/png";
constexpr std::array<std::string_view, 3> kTextFromUtf8 = {"STRING", "TEXT", "COMPOUND_TEXT"};

std::shared_ptr<const std::string> shared_bytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

bool is_text_from_utf8(std::string_view target) {
  return std::find(kTextFromUtf8.begin(), kTextFromUtf8.end(), target) != kTextFromUtf8.end();
}

bool is_image(std::string_view target) { return target.starts_with("image/"); }

// The entry that serves a synthesized text target from the UTF8_STRING data.
ClipEntry text_entry_from(const std::shared_ptr<const std::string>& utf8, std::string_view target, bool read) {
  ClipEntry e;
  e.target = std::string(target);
  e.data = utf8;
  e.counts_as_read = read;
  if (target == "STRING") {
    e.type = "STRING";
    e.conversion = Conversion::latin1;
  } else if (target == "COMPOUND_TEXT") {
    e.type = "COMPOUND_TEXT";
    e.conversion = Conversion::compoundText;
  } else {
    e.type = std::string(kUtf8String);  // TEXT lets the owner choose the encoding
  }
  return e;
}

ClipEntry hint_entry() {
  ClipEntry e;
  e.target = std::string(kPasswordHintTarget);
  e.type = std::string(kPasswordHintTarget);
  e.data = shared_bytes(std::string(kPasswordHintValue));
  return e;
}

// Code points of valid UTF-8.
template <class F>
void for_each_code_point(std::string_view valid, F&& f) {
  for (size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, valid.size() - i);
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    f(c);
    i += n;
  }
}

}  // namespace

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const std::string valid = rt::to_valid_utf8(utf8);
  for_each_code_point(valid, [&](char32_t c) { out.push_back(c <= 0xFF ? static_cast<char>(c) : '?'); });
  return out;
}

std::string utf8_to_compound_text(std::string_view utf8) {
  const std::string valid = rt::to_valid_utf8(utf8);
  bool latin1 = true;
  for_each_code_point(valid, [&](char32_t c) { latin1 = latin1 && c <= 0xFF; });
  if (latin1) return utf8_to_latin1(valid);
  // Beyond Latin-1 the text goes in one UTF-8 segment of the encoding.
  return "\x1b%G" + valid + "\x1b%@";
}

std::string render_entry(const ClipEntry& entry) {
  const std::string_view data = entry.data ? std::string_view(*entry.data) : std::string_view{};
  switch (entry.conversion) {
    case Conversion::latin1:
      return utf8_to_latin1(data);
    case Conversion::compoundText:
      return utf8_to_compound_text(data);
    case Conversion::asIs:
      break;
  }
  return std::string(data);
}

ClipContent text_content(std::string_view utf8_text, bool clipboard_history) {
  const auto utf8 = shared_bytes(rt::to_valid_utf8(utf8_text));
  ClipContent content;
  ClipEntry plain;
  plain.target = std::string(kUtf8String);
  plain.type = std::string(kUtf8String);
  plain.data = utf8;
  plain.counts_as_read = true;
  content.entries.push_back(plain);
  plain.target = "text/plain;charset=utf-8";
  plain.type = plain.target;
  content.entries.push_back(plain);
  content.entries.push_back(text_entry_from(utf8, "STRING", true));
  content.entries.push_back(text_entry_from(utf8, "TEXT", true));
  if (!clipboard_history) content.entries.push_back(hint_entry());
  return content;
}

bool is_protocol_target(std::string_view target) {
  static constexpr std::array<std::string_view, 7> kSkipped = {
      "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
      // Conversions that act on the owner instead of reading it.
      "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};
  return std::find(kSkipped.begin(), kSkipped.end(), target) != kSkipped.end();
}

SnapshotOutcome take_snapshot(ClipboardFacility& clipboard, const rt::Clock& clock, const SnapshotLimits& limits) {
  SnapshotOutcome out;
  const TargetList list = clipboard.list_targets(clock.now() + limits.target_wait);
  std::vector<std::string> targets;
  switch (list.status) {
    case TargetList::Status::noOwner:
      out.status = SnapshotOutcome::Status::ok;
      return out;
    case TargetList::Status::ok:
      targets = list.targets;
      break;
    case TargetList::Status::refused:
      // An owner without TARGETS: the plain text forms are all we can ask for.
      targets = {std::string(kUtf8String), "STRING"};
      break;
    case TargetList::Status::silent:
      // An owner that does not answer has nothing we can keep: its content
      // is given up and the paste goes on; the restore then puts back an
      // empty clipboard.
      out.status = SnapshotOutcome::Status::ok;
      out.snapshot.had_owner = true;
      return out;
    case TargetList::Status::failed:
      return out;
  }
  if (targets.size() > limits.max_listed) return out;
  out.snapshot.had_owner = true;

  // Each target once, in the owner's order, without the protocol's own.
  std::vector<std::string> listed;
  std::set<std::string> seen;
  for (auto& t : targets) {
    if (t.empty() || is_protocol_target(t) || !seen.insert(t).second) continue;
    listed.push_back(std::move(t));
  }
  const bool has_utf8 = seen.count(std::string(kUtf8String)) != 0;
  const bool has_png = seen.count(std::string(kImagePng)) != 0;
  auto synthesized = [&](const std::string& t) {
    return (has_utf8 && is_text_from_utf8(t)) || (has_png && is_image(t) && t != kImagePng);
  };

  struct Kept {
    size_t index;
    ClipEntry entry;
  };
  std::vector<Kept> kept;
  uint64_t bytes = 0;
  std::shared_ptr<const std::string> utf8_data;
  bool owner_silent = false;
  // Reads one target into `kept`; false when the snapshot is too large.
  auto read = [&](size_t index) {
    const std::string& t = listed[index];
    if (kept.size() >= limits.max_entries) return false;
    // An owner that let one target time out is not asked again: a stuck
    // owner with many targets would otherwise hold the paste for minutes.
    if (owner_silent) return true;
    TargetRead r = clipboard.read_target(t, limits.max_bytes - bytes, clock.now() + limits.target_wait);
    if (r.status == TargetRead::Status::tooLarge) return false;
    if (r.status == TargetRead::Status::silent) owner_silent = true;
    if (r.status != TargetRead::Status::data) return true;
    ClipEntry e;
    e.target = t;
    e.type = std::move(r.type);
    e.format = r.format;
    bytes += r.data.size();
    e.data = shared_bytes(std::move(r.data));
    if (t == kUtf8String) utf8_data = e.data;
    kept.push_back({index, std::move(e)});
    return true;
  };

  std::vector<size_t> deferred;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (synthesized(listed[i])) {
      deferred.push_back(i);
    } else if (!read(i)) {
      out.status = SnapshotOutcome::Status::tooLarge;
      return out;
    }
  }
  // A synthesized target is made from its source only when the source was
  // kept; otherwise it is copied like any other.
  const bool png_kept = std::any_of(kept.begin(), kept.end(), [](const Kept& k) { return k.entry.target == kImagePng; });
  std::vector<Kept> made;
  for (size_t i : deferred) {
    const std::string& t = listed[i];
    if (is_text_from_utf8(t) && utf8_data) {
      made.push_back({i, text_entry_from(utf8_data, t, false)});
    } else if (is_image(t) && png_kept) {
      continue;  // given up: image/png stands for it
    } else if (!read(i)) {
      out.status = SnapshotOutcome::Status::tooLarge;
      return out;
    }
  }

  out.snapshot.formats = static_cast<uint32_t>(kept.size());
  out.snapshot.bytes = bytes;
  kept.insert(kept.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.index < b.index; });
  for (auto& k : kept) out.snapshot.content.entries.push_back(std::move(k.entry));
  out.status = SnapshotOutcome::Status::ok;
  return out;
}

SnapshotOutcome snapshot_of_own(const ClipContent& served, const SnapshotLimits& limits) {
  SnapshotOutcome out;
  out.snapshot.had_owner = true;
  std::set<const std::string*> counted;
  for (const ClipEntry& e : served.entries) {
    ClipEntry copy = e;
    copy.counts_as_read = false;
    // Converted entries are made again from their source; entries sharing
    // one buffer count its bytes once.
    if (e.conversion == Conversion::asIs) {
      const uint64_t size = e.data && counted.insert(e.data.get()).second ? e.data->size() : 0;
      if (out.snapshot.formats >= limits.max_entries || out.snapshot.bytes + size > limits.max_bytes) {
        out.status = SnapshotOutcome::Status::tooLarge;
        out.snapshot = {};
        return out;
      }
      ++out.snapshot.formats;
      out.snapshot.bytes += size;
    }
    out.snapshot.content.entries.push_back(std::move(copy));
  }
  out.status = SnapshotOutcome::Status::ok;
  return out;
}

ClipContent restore_content(const ClipboardSnapshot& snapshot) {
  ClipContent content = snapshot.content;
  for (auto& e : content.entries) e.counts_as_read = false;
  const bool has_hint = std::any_of(content.entries.begin(), content.entries.end(),
                                    [](const ClipEntry& e) { return e.target == kPasswordHintTarget; });
  if (!has_hint) content.entries.push_back(hint_entry());
  return content;
}

}  // namespace ql::engine::insert
