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

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(n, name); });
}

}  // namespace

AppKind classify_app_kind(std::string_view class_name, std::string_view exe_name) {
  if (listed(kTerminalClasses, class_name) || listed(kTerminalExes, exe_name)) return AppKind::terminal;
  if (listed(kBrowserExes, exe_name)) return AppKind::browser;
  if (listed(kOfficeExes, exe_name)) return AppKind::office;
  if (listed(kChatOrEditorExes, exe_name)) return AppKind::chatOrEditor;
  return AppKind::other;
}

}  // namespace ql::engine
