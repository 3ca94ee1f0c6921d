/*
 * Sorts a window into a kind of application by comparing its class name and executable name with
 * fixed lists. Windows and Linux lists are checked on either platform, with no build switch
 * between them. The lists are tried in a fixed order and the first match decides; a window that
 * matches nothing is classed as other.
 */
#include "records/target_info.h"

#include <algorithm>
#include <array>
#include <span>

namespace ql::engine {

namespace {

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
// class names and /proc/<pid>/exe file names.
constexpr std::array<std::string_view, 10> kLinuxTerminalClasses = {
    "XTerm", "URxvt", "Alacritty", "kitty", "org.wezfurlong.wezterm", "Gnome-terminal", "konsole",
    "Xfce4-terminal", "Tilix", "Terminator"};
// Names are compared whole, so "alacritty.exe" above does not cover "alacritty"; the Linux file
// names need entries of their own.
constexpr std::array<std::string_view, 11> kLinuxTerminalExes = {
    "xterm", "urxvt", "alacritty", "kitty", "wezterm-gui", "gnome-terminal-server", "konsole",
    "xfce4-terminal", "tilix", "terminator", "ptyxis"};
constexpr std::array<std::string_view, 9> kLinuxBrowserExes = {"chrome", "chromium", "firefox", "firefox-esr",
                                                               "brave", "opera", "vivaldi-bin", "msedge",
                                                               "epiphany"};
constexpr std::array<std::string_view, 1> kLinuxOfficeExes = {"soffice.bin"};
constexpr std::array<std::string_view, 7> kLinuxChatOrEditorExes = {"Discord", "slack", "teams-for-linux", "code",
                                                                    "obsidian", "notion-app", "zed-editor"};

// Bytes outside A to Z pass through unchanged, so the result does not depend on the locale and
// UTF-8 sequences stay intact.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters from b as a has and
  // would run past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An empty name matches nothing, because no list holds an empty entry; unknown names therefore
// fall through to other.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(n, name); });
}

}  // namespace

// Terminals come first and are the one kind also recognised by window class, so class "mintty"
// gives terminal whatever the executable is. With an unlisted class, "CODE.EXE" equals "Code.exe"
// without regard to case and gives chatOrEditor.
AppKind classify_app_kind(std::string_view class_name, std::string_view exe_name) {
  if (listed(kTerminalClasses, class_name) || listed(kTerminalExes, exe_name) ||
      listed(kLinuxTerminalClasses, class_name) || listed(kLinuxTerminalExes, exe_name))
    return AppKind::terminal;
  if (listed(kBrowserExes, exe_name) || listed(kLinuxBrowserExes, exe_name)) return AppKind::browser;
  if (listed(kOfficeExes, exe_name) || listed(kLinuxOfficeExes, exe_name)) return AppKind::office;
  if (listed(kChatOrEditorExes, exe_name) || listed(kLinuxChatOrEditorExes, exe_name)) return AppKind::chatOrEditor;
  return AppKind::other;
}

}  // namespace ql::engine
