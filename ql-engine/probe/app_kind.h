#pragma once
// The kind of application that owns a window, from its window class and its
// executable's file name: the paste chord and the probe's report depend on it.

#include <string_view>

#include "records/target_info.h"

namespace ql::engine::probe {

// Names match as whole texts, ASCII case-insensitively. Terminal is tested
// first and matches by either name, the other kinds by the executable name
// only; the first kind that matches decides. Besides the Windows names the
// tables hold the Linux ones: WM_CLASS class names and /proc/<pid>/exe names.
AppKind classify_app_kind(std::string_view class_name, std::string_view exe_name);

// Terminals that paste the PRIMARY selection on Shift+Insert and bind
// nothing to Ctrl+Shift+V (xterm, uxterm, urxvt), by either name, matched as
// classify_app_kind matches. Each of them is also a terminal.
bool pastes_from_primary(std::string_view class_name, std::string_view exe_name);

}  // namespace ql::engine::probe
