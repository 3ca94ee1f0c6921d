/*
 * Sorts an application into a kind by comparing its window class and executable name with fixed
 * lists of Windows and Linux names. A name must match in full, ASCII case aside, so chrome and
 * chrome.exe need an entry each. classify_app_kind picks the kind; pastes_from_primary separately
 * tells which terminals take their paste from PRIMARY.
 */
#include "probe/app_kind.h"

#include <algorithm>
#include <array>
#include <span>

#include "runtime/ascii_text.h"

namespace ql::engine::probe {

namespace {

// Where a list states its size, the count must equal the names given: too large a count would
// leave empty entries at the end, and an empty name would then match.
constexpr std::array<std::string_view, 4> kTerminalClasses = {"ConsoleWindowClass", "CASCADIA_HOSTING_WINDOW_CLASS",
                                                              "mintty", "PuTTY"};
constexpr std::array<std::string_view, 5> kTerminalExes = {"alacritty.exe", "wezterm-gui.exe", "Termius.exe",
                                                           "Tabby.exe", "Wave.exe"};
constexpr std::array<std::string_view, 6> kBrowserExes = {"chrome.exe", "msedge.exe",  "firefox.exe",
                                                          "brave.exe",  "opera.exe",   "vivaldi.exe"};
constexpr std::array<std::string_view, 5> kOfficeExes = {"WINWORD.EXE", "EXCEL.EXE", "POWERPNT.EXE", "OUTLOOK.EXE",
                                                         "ONENOTE.EXE"};
constexpr std::array<std::string_view, 6> kChatOrEditorExes = {"Discord.exe", "Slack.exe",  "ms-teams.exe",
                                                               "Code.exe",    "Notion.exe", "Obsidian.exe"};

// The same kinds of application as they appear on a Linux desktop: WM_CLASS
// class names and /proc/<pid>/exe file names. Terminals paste with
// Ctrl+Shift+V; a terminal run by an interpreter (Terminator is Python) is
// known by its class alone.
constexpr auto kLinuxTerminalClasses = std::to_array<std::string_view>({
    "XTerm", "UXTerm", "URxvt", "Alacritty", "kitty", "org.wezfurlong.wezterm", "Gnome-terminal", "konsole",
    "Xfce4-terminal", "Tilix", "Terminator", "org.gnome.Ptyxis", "st-256color", "st", "Mate-terminal",
    "kgx", "org.gnome.Console", "Lxterminal", "com.mitchellh.ghostty", "ghostty", "qterminal", "foot",
    "footclient", "terminology"});
// A match in either terminal list is enough, so a terminal started with a custom class is still
// known by its executable.
constexpr auto kLinuxTerminalExes = std::to_array<std::string_view>({
    "xterm", "urxvt", "urxvtd", "rxvt-unicode", "alacritty", "kitty", "wezterm", "wezterm-gui",
    "gnome-terminal-server", "konsole", "xfce4-terminal", "tilix", "terminator", "ptyxis", "st", "mate-terminal",
    "kgx", "lxterminal", "ghostty", "qterminal", "foot", "footclient", "terminology"});
constexpr std::array<std::string_view, 9> kLinuxBrowserExes = {"chrome", "chromium", "firefox", "firefox-esr",
                                                               "brave", "opera", "vivaldi-bin", "msedge",
                                                               "epiphany"};
constexpr std::array<std::string_view, 1> kLinuxOfficeExes = {"soffice.bin"};
constexpr std::array<std::string_view, 7> kLinuxChatOrEditorExes = {"Discord", "slack", "teams-for-linux", "code",
                                                                    "obsidian", "notion-app", "zed-editor"};

// Terminals without a Ctrl+Shift+V binding: they paste the PRIMARY selection
// on Shift+Insert. uxterm runs xterm under the class UXTerm; urxvtc's windows
// belong to the urxvtd daemon.
constexpr auto kPrimaryPasteClasses = std::to_array<std::string_view>({"XTerm", "UXTerm", "URxvt"});
// Each name here and in the class list above is also in the Linux terminal lists, so what pastes
// from PRIMARY is classified as a terminal too; keep that so when adding one.
constexpr auto kPrimaryPasteExes = std::to_array<std::string_view>({"xterm", "urxvt", "urxvtd", "rxvt-unicode"});

// The span lets lists of different lengths share one scan.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return rt::equals_ignoring_ascii_case(n, name); });
}

}  // namespace

// The first matching kind wins. Terminals go first and are the only kind also matched by class:
// class Terminator with executable python3 is a terminal, while class Code with executable code
// falls through to chatOrEditor. Names in no list, empty ones included, give other.
AppKind classify_app_kind(std::string_view class_name, std::string_view exe_name) {
  if (listed(kTerminalClasses, class_name) || listed(kTerminalExes, exe_name) ||
      listed(kLinuxTerminalClasses, class_name) || listed(kLinuxTerminalExes, exe_name))
    return AppKind::terminal;
  if (listed(kBrowserExes, exe_name) || listed(kLinuxBrowserExes, exe_name)) return AppKind::browser;
  if (listed(kOfficeExes, exe_name) || listed(kLinuxOfficeExes, exe_name)) return AppKind::office;
  if (listed(kChatOrEditorExes, exe_name) || listed(kLinuxChatOrEditorExes, exe_name)) return AppKind::chatOrEditor;
  return AppKind::other;
}

bool pastes_from_primary(std::string_view class_name, std::string_view exe_name) {
  return listed(kPrimaryPasteClasses, class_name) || listed(kPrimaryPasteExes, exe_name);
}

}  // namespace ql::engine::probe
