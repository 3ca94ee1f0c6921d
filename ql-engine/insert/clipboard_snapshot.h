#pragma once
// The clipboard toolkit of the insert worker: the content we offer for a
// text, a snapshot of the user's clipboard taken before we replace it, and
// the content that puts the snapshot back.

#include <cstdint>
#include <string>
#include <string_view>

#include "insert/clipboard_facility.h"
#include "runtime/clock.h"

namespace ql::engine::insert {

// The hint clipboard managers honour: content carrying it is not kept in
// their history.
inline constexpr std::string_view kPasswordHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view kPasswordHintValue = "secret";

// The text targets we serve for a text: UTF8_STRING, text/plain;charset=utf-8,
// STRING and TEXT, each counted as a read, plus the password-manager hint
// unless clipboard_history is set.
ClipContent text_content(std::string_view utf8_text, bool clipboard_history);

struct SnapshotLimits {
  size_t max_listed = 4096;          // more listed targets fail the snapshot
  size_t max_entries = 256;          // more kept entries make it too large
  uint64_t max_bytes = 0x2000000;    // 32 MiB of kept data in all
  rt::Duration target_wait = std::chrono::seconds(1);  // per target, and per INCR chunk
};

// The user's clipboard in memory. `content` is what a restore serves again:
// the kept entries and, where they were listed, the text targets made from a
// kept UTF8_STRING. `formats` and `bytes` count the kept entries only.
struct ClipboardSnapshot {
  ClipContent content;
  uint32_t formats = 0;
  uint64_t bytes = 0;
  bool had_owner = false;  // somebody owned the clipboard
};

struct SnapshotOutcome {
  enum class Status : uint8_t { ok, tooLarge, failed } status = Status::failed;
  ClipboardSnapshot snapshot;
};

// Targets never copied: the protocol's own and those with side effects.
bool is_protocol_target(std::string_view target);

// Snapshot of another owner's content: TARGETS, then each target as bytes.
// A target whose owner does not answer in time is skipped, and so are the
// targets after it.
// Text targets that a kept UTF8_STRING can make (STRING, TEXT, COMPOUND_TEXT)
// and image types beside image/png are not copied; the first are offered
// again on restore, the others are given up (only image/png comes back).
SnapshotOutcome take_snapshot(ClipboardFacility& clipboard, const rt::Clock& clock, const SnapshotLimits& limits);

// Snapshot of the content we serve ourselves, from memory.
SnapshotOutcome snapshot_of_own(const ClipContent& served, const SnapshotLimits& limits);

// The content that puts a snapshot back; it carries the password-manager hint.
ClipContent restore_content(const ClipboardSnapshot& snapshot);

// UTF-8 text as ISO 8859-1 ('?' for characters beyond it) and as compound text.
std::string utf8_to_latin1(std::string_view utf8);
std::string utf8_to_compound_text(std::string_view utf8);

}  // namespace ql::engine::insert
