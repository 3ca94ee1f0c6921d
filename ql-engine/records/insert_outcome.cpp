/*
 * Turns an enumeration's value into its text by using the value as an index into a constant table.
 * The four public functions differ only in the table they pass to one shared lookup.
 */
#include "records/insert_outcome.h"

#include <array>

namespace ql::engine {

namespace {

// A value past the table's end gives an empty view: InsertResult 5 against five names fails 5 < 5.
// The views point at string literals, so callers may keep them.
template <size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<size_t>(value);
  return i < N ? names[i] : std::string_view{};
}

// Position is the enumerator's number, so a reordered entry gives wrong names without a compile
// error.
constexpr std::array<std::string_view, 5> kResultNames = {"pasteSent", "copied", "notInserted", "uncertain",
                                                          "blockedElevated"};
constexpr std::array<std::string_view, 10> kReasonNames = {
    "targetChanged",  "clipboardBusy",  "modifiersHeld", "clipboardTooLarge", "chordFailed",
    "noReceipt",      "foreignReceipt", "elevatedTarget", "cancelled",        "emptyText"};
constexpr std::array<std::string_view, 5> kClipboardNames = {"restored", "skippedNewerContent", "notTouched",
                                                             "restoreFailed", "transcriptLeft"};
constexpr std::array<std::string_view, 3> kChordNames = {"ctrlV", "ctrlShiftV", "shiftInsert"};

}  // namespace

std::string_view insert_result_name(InsertResult result) { return name_in(kResultNames, result); }
std::string_view insert_reason_name(InsertReason reason) { return name_in(kReasonNames, reason); }
std::string_view clipboard_outcome_name(ClipboardOutcome outcome) { return name_in(kClipboardNames, outcome); }
std::string_view paste_chord_name(PasteChord chord) { return name_in(kChordNames, chord); }

}  // namespace ql::engine
