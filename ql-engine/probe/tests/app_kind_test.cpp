// The application kinds: the listed names in any ASCII case, whole names
// only, each in its own column, and the terminals a Linux desktop runs.
#include "probe/app_kind.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace ql::engine::probe {
namespace {

TEST(AppKindTable, ListedNamesInAnyAsciiCase) {
  struct Case {
    const char* class_name;
    const char* exe_name;
    AppKind kind;
  };
  const Case cases[] = {
      {"ConsoleWindowClass", "", AppKind::terminal},
      {"CASCADIA_HOSTING_WINDOW_CLASS", "", AppKind::terminal},
      {"mintty", "", AppKind::terminal},
      {"PuTTY", "", AppKind::terminal},
      {"", "alacritty.exe", AppKind::terminal},
      {"", "wezterm-gui.exe", AppKind::terminal},
      {"", "Termius.exe", AppKind::terminal},
      {"", "Tabby.exe", AppKind::terminal},
      {"", "Wave.exe", AppKind::terminal},
      {"", "chrome.exe", AppKind::browser},
      {"", "msedge.exe", AppKind::browser},
      {"", "firefox.exe", AppKind::browser},
      {"", "brave.exe", AppKind::browser},
      {"", "opera.exe", AppKind::browser},
      {"", "vivaldi.exe", AppKind::browser},
      {"", "WINWORD.EXE", AppKind::office},
      {"", "EXCEL.EXE", AppKind::office},
      {"", "POWERPNT.EXE", AppKind::office},
      {"", "OUTLOOK.EXE", AppKind::office},
      {"", "ONENOTE.EXE", AppKind::office},
      {"", "Discord.exe", AppKind::chatOrEditor},
      {"", "Slack.exe", AppKind::chatOrEditor},
      {"", "ms-teams.exe", AppKind::chatOrEditor},
      {"", "Code.exe", AppKind::chatOrEditor},
      {"", "Notion.exe", AppKind::chatOrEditor},
      {"", "Obsidian.exe", AppKind::chatOrEditor},
  };
  using Fold = int (*)(int);
  const Fold folds[] = {[](int ch) { return ch; }, [](int ch) { return std::toupper(ch); },
                        [](int ch) { return std::tolower(ch); }};
  const auto with_case = [](std::string s, Fold f) {
    for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return s;
  };
  for (const Case& c : cases) {
    for (Fold f : folds) {
      const std::string cls = with_case(c.class_name, f);
      const std::string exe = with_case(c.exe_name, f);
      EXPECT_EQ(classify_app_kind(cls, exe), c.kind) << "class '" << cls << "' exe '" << exe << "'";
    }
  }
}

TEST(AppKindTable, WholeNamesInTheirOwnColumnFirstMatchWins) {
  struct Case {
    const char* class_name;
    const char* exe_name;
    AppKind kind;
  };
  const Case cases[] = {
      {"", "", AppKind::other},
      {"Chrome_WidgetWin_1", "notepad.exe", AppKind::other},
      // Only whole names match.
      {"", "Code.ex", AppKind::other},
      {"", "xCode.exe", AppKind::other},
      {"", "Code.exe.old", AppKind::other},
      {"", " Code.exe", AppKind::other},
      {"ConsoleWindowClassX", "", AppKind::other},
      {"mint", "", AppKind::other},
      // Case folding is ASCII only: a dotted capital I (U+0130) is not an i.
      {"", "W\xC4\xB0NWORD.EXE", AppKind::other},
      // A name counts only in its own column.
      {"chrome.exe", "", AppKind::other},
      {"", "mintty", AppKind::other},
      {"Code.exe", "notepad.exe", AppKind::other},
      // A console window whose process could not be opened.
      {"ConsoleWindowClass", "", AppKind::terminal},
      // Terminal is tested first, by either name.
      {"ConsoleWindowClass", "chrome.exe", AppKind::terminal},
      {"PuTTY", "Code.exe", AppKind::terminal},
      {"Chrome_WidgetWin_1", "wezterm-gui.exe", AppKind::terminal},
      {"Chrome_WidgetWin_1", "Code.exe", AppKind::chatOrEditor},
      {"OpusApp", "WINWORD.EXE", AppKind::office},
      // The same kinds as a Linux desktop names them.
      {"Gnome-terminal", "gnome-terminal-server", AppKind::terminal},
      {"kitty", "", AppKind::terminal},
      {"", "konsole", AppKind::terminal},
      {"firefox", "firefox-esr", AppKind::browser},
      {"Chromium", "chromium", AppKind::browser},
      {"libreoffice-writer", "soffice.bin", AppKind::office},
      {"Code", "code", AppKind::chatOrEditor},
      {"gedit", "gedit", AppKind::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_app_kind(c.class_name, c.exe_name), c.kind)
        << "class '" << c.class_name << "' exe '" << c.exe_name << "'";
  }
}


TEST(AppKindTable, LinuxTerminalsByWindowClassAndByExecutable) {
  struct Case {
    const char* class_name;  // WM_CLASS class half
    const char* exe_name;    // /proc/<pid>/exe file name; empty when it says nothing
  };
  const Case cases[] = {
      {"st-256color", "st"},
      {"Mate-terminal", "mate-terminal"},
      {"kgx", "kgx"},
      {"org.gnome.Console", "kgx"},
      {"Lxterminal", "lxterminal"},
      {"com.mitchellh.ghostty", "ghostty"},
      {"qterminal", "qterminal"},
      {"foot", "foot"},
      {"footclient", "footclient"},
      {"Alacritty", "alacritty"},
      {"org.wezfurlong.wezterm", "wezterm-gui"},
      {"konsole", "konsole"},
      {"Tilix", "tilix"},
      {"Terminator", "terminator"},
      {"terminology", "terminology"},
      {"org.gnome.Ptyxis", "ptyxis"},
      {"Gnome-terminal", "gnome-terminal-server"},
      {"Xfce4-terminal", "xfce4-terminal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_app_kind(c.class_name, ""), AppKind::terminal) << "class " << c.class_name;
    EXPECT_EQ(classify_app_kind("", c.exe_name), AppKind::terminal) << "exe " << c.exe_name;
    // A terminal's class wins over an executable listed as another kind.
    EXPECT_EQ(classify_app_kind(c.class_name, "python3"), AppKind::terminal) << "class " << c.class_name;
  }
  // Close names are not terminals.
  EXPECT_EQ(classify_app_kind("stx", "sty"), AppKind::other);
  EXPECT_EQ(classify_app_kind("", "footie"), AppKind::other);
}

// xterm and urxvt paste PRIMARY on Shift+Insert; every other terminal keeps
// Ctrl+Shift+V. Either name alone is enough, as for the terminals.
TEST(AppKindTable, TerminalsThatPasteFromPrimary) {
  // uxterm is xterm under another class; a urxvtc window belongs to the daemon.
  for (const char* class_name : {"XTerm", "UXTerm", "URxvt", "xterm", "URXVT"}) {
    EXPECT_TRUE(pastes_from_primary(class_name, "")) << "class " << class_name;
    EXPECT_EQ(classify_app_kind(class_name, ""), AppKind::terminal) << "class " << class_name;
  }
  for (const char* exe_name : {"xterm", "urxvt", "urxvtd", "rxvt-unicode", "XTERM"}) {
    EXPECT_TRUE(pastes_from_primary("", exe_name)) << "exe " << exe_name;
    EXPECT_EQ(classify_app_kind("", exe_name), AppKind::terminal) << "exe " << exe_name;
  }
  struct Case {
    const char* class_name;
    const char* exe_name;
  };
  const Case others[] = {
      {"Gnome-terminal", "gnome-terminal-server"}, {"kitty", "kitty"}, {"Alacritty", "alacritty"},
      {"XTerm-256", "xterm2"},  // whole names only
      {"", ""},
  };
  for (const Case& c : others) {
    EXPECT_FALSE(pastes_from_primary(c.class_name, c.exe_name))
        << "class '" << c.class_name << "' exe '" << c.exe_name << "'";
  }
}

}  // namespace
}  // namespace ql::engine::probe
