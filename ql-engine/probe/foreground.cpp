/*
 * Turns what the windowing system says about the foreground window into one TargetInfo.
 * probe_target asks the source for the raw facts, reduces the WM_CLASS bytes and the executable
 * path to names, and lets both names together decide the application kind. read_process_executable
 * stands apart: it resolves a pid through /proc and is not called here.
 */
#include "probe/foreground.h"

#include <unistd.h>

#include <array>

#include "probe/app_kind.h"
#include "records/clock.h"
#include "runtime/utf8.h"

namespace ql::engine::probe {

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence that starts with lead.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string class_name_from_wm_class(std::string_view raw) {
  const size_t first_nul = raw.find('\0');
  if (first_nul == std::string_view::npos) return {};
  std::string_view cls = raw.substr(first_nul + 1);
  if (const size_t end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);

  std::string utf8;
  if (rt::is_valid_utf8(cls)) {
    utf8 = std::string(cls);
  } else {
    // Latin-1 bytes equal their code points, so byte E9 becomes the two bytes C3 A9.
    for (unsigned char b : cls) append_utf8(utf8, b);
  }

  // Cut at the unit limit: a character outside the BMP takes two units.
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    const size_t len = sequence_length(static_cast<unsigned char>(utf8[i]));
    const size_t need = len == 4 ? 2 : 1;
    if (units + need > kClassNameUnits) {
      // At 256 units a four-byte character needs two more and one is free, so U+FFFD fills it; at
      // 257 nothing is added.
      if (units < kClassNameUnits) out += "\xEF\xBF\xBD";  // a lone high surrogate
      break;
    }
    out.append(utf8, i, len);
    units += need;
    i += len;
  }
  return out;
}

std::string exe_name_from_path(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return rt::to_valid_utf8(path);
}

TargetInfo probe_target(ForegroundSource& source, const rt::Clock& clock) {
  TargetInfo info;
  info.probed_at_us = clock::now_us(clock);
  const ForegroundFacts facts = source.foreground();
  if (facts.window == kNoWindow) return info;
  info.hwnd = facts.window;
  info.focus_hwnd = facts.focus;
  if (facts.wm_class) info.class_name = class_name_from_wm_class(*facts.wm_class);
  info.pid = facts.pid;
  // Pid 0 means unknown, so the source is not asked and the name stays empty.
  if (facts.pid != 0) {
    if (auto path = source.executable_path(facts.pid)) info.exe_name = exe_name_from_path(*path);
  }
  // Runs even with an empty executable name, since the class alone can mark a terminal.
  info.app_kind = classify_app_kind(info.class_name, info.exe_name);
  return info;
}

std::optional<std::string> read_process_executable(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> buf{};
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a completely filled buffer counts as a
  // failure: 4095 bytes is the longest path accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace ql::engine::probe
