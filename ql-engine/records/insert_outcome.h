#pragma once
// The insert worker's report of one paste job: what happened to the text, why
// it was not a plain paste, what happened to the user's previous clipboard
// content, and the job's timings. The enumerations' names are the texts the
// program logs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ql::engine {

enum class InsertResult : uint8_t {
  pasteSent = 0,        // the target read the text after the chord
  copied = 1,           // the text is on the clipboard for the user to paste
  notInserted = 2,
  uncertain = 3,        // the chord went out but no read by the target was seen
  blockedElevated = 4,  // the target runs with higher integrity; the text was copied instead
};
std::string_view insert_result_name(InsertResult result);  // "pasteSent" … "blockedElevated"

enum class InsertReason : uint8_t {
  targetChanged = 0,
  clipboardBusy = 1,
  modifiersHeld = 2,
  clipboardTooLarge = 3,
  chordFailed = 4,
  noReceipt = 5,
  foreignReceipt = 6,
  elevatedTarget = 7,
  cancelled = 8,
  emptyText = 9,
};
std::string_view insert_reason_name(InsertReason reason);  // "targetChanged" … "emptyText"

enum class ClipboardOutcome : uint8_t {
  restored = 0,
  skippedNewerContent = 1,  // another program set the clipboard meanwhile; nothing was put back
  notTouched = 2,           // this job did not restore the old content
  restoreFailed = 3,
  transcriptLeft = 4,       // the text stays offered on the clipboard
};
std::string_view clipboard_outcome_name(ClipboardOutcome outcome);  // "restored" … "transcriptLeft"

// Control+V; Control+Shift+V for terminals; Shift+Insert for the terminals
// that paste the PRIMARY selection (xterm, urxvt).
enum class PasteChord : uint8_t { ctrlV = 0, ctrlShiftV = 1, shiftInsert = 2 };
std::string_view paste_chord_name(PasteChord chord);  // "ctrlV", "ctrlShiftV", "shiftInsert"

// Fields the job's path did not reach stay 0 or absent. Times are
// milliseconds after the moment the worker took the job.
struct InsertOutcome {
  InsertResult result = InsertResult::notInserted;
  std::optional<InsertReason> reason;  // absent for a plain paste
  ClipboardOutcome clipboard = ClipboardOutcome::notTouched;
  uint32_t modifierWaitMs = 0;         // waiting for the modifier keys to be released
  uint32_t snapshotMs = 0;             // from the clipboard's opening to the end of the snapshot
  uint32_t chordAtMs = 0;
  std::optional<uint32_t> firstReceiptMs;
  std::optional<uint32_t> restoredAtMs;
  std::optional<PasteChord> chordUsed;  // absent when no chord was sent
  uint32_t receipts = 0;                // reads by the target's processes after the chord
  uint32_t foreignReceipts = 0;         // reads by other processes after the chord
  uint32_t snapshotFormats = 0;
  uint64_t snapshotBytes = 0;
  bool operator==(const InsertOutcome&) const = default;
};

// Whole milliseconds from one engine-clock reading to a later one: 0 when
// `to_us` is earlier, the largest u32 when it does not fit.
constexpr uint32_t outcome_ms(uint64_t from_us, uint64_t to_us) {
  if (to_us <= from_us) return 0;
  const uint64_t ms = (to_us - from_us) / 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace ql::engine
