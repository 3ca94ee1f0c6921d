/*
 * Keeps the desktop entry that starts the program at login in step with the settings.
 * sync_autostart compares the stored Exec value with the wanted one and, if they differ, lets
 * apply_autostart remove the entry or write it anew with the desktop's own off switches carried
 * over. The comparison is on exact text, so the Exec line must be written through exec_value, the
 * same function that builds the wanted value.
 */
#include "autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/linux/browser_opener.h"
#include "runtime/utf8.h"
#include "store/json_file.h"

namespace quillora::autostart {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

// The value of key in the [Desktop Entry] group, as written in the file.
std::optional<std::string> entry_value(std::string_view entry, std::string_view key) {
  // Any other group header turns this off again, so an Exec line in a later group is not taken for
  // the main one. The first match wins.
  bool in_main_group = false;
  size_t pos = 0;
  while (pos < entry.size()) {
    size_t end = entry.find('\n', pos);
    if (end == std::string_view::npos) end = entry.size();
    std::string_view line = entry.substr(pos, end - pos);
    // For a last line without a newline, end is the size, so pos lands one past it and the loop
    // ends.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group || line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// The Exec value written for exe.
std::string exec_value(const fs::path& exe, bool hidden) {
  // A Linux path can hold bytes that are not UTF-8, so it is converted before quoting. The switch
  // is added after the closing quote, which makes it a separate argument.
  std::string exec = quote_exec_argument(ql::rt::to_valid_utf8(exe.string()));
  if (hidden) exec += " --hidden";
  return exec;
}

// The switches of a stored entry that the desktop's own startup settings set.
EntrySwitches switches_of(const std::optional<std::string>& entry) {
  EntrySwitches s;
  if (!entry) return s;
  s.hidden = entry_value(*entry, "Hidden") == "true";
  s.gnome_disabled = entry_value(*entry, "X-GNOME-Autostart-enabled") == "false";
  return s;
}

std::optional<fs::path> home_folder() {
  // A relative or empty HOME counts as unset, since the path would otherwise depend on the working
  // directory.
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> XdgAutostartStore::read() {
  store::ReadOutcome read = store::read_whole_file(file_, kMaxEntryBytes);
  if (read.error != 0) return std::nullopt;
  return std::move(read.bytes);
}

std::error_code XdgAutostartStore::write(const std::string& entry) {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return ec;
  // A link planted at the entry is removed, never followed.
  struct stat st {};
  // lstat describes the link itself, where stat would describe its target. If nothing is there,
  // lstat fails and the write goes ahead.
  if (::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file_.c_str()) != 0)
    return {errno, std::generic_category()};
  // A desktop entry is read by the session, not only by us: readable by all.
  const store::IoResult written = store::write_text_atomically(file_, entry, 0644);
  if (!written.ok()) return std::make_error_code(std::errc::io_error);
  return {};
}

std::error_code XdgAutostartStore::remove() {
  // An entry that is already gone counts as success, so switching autostart off twice is no error.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return {errno, std::generic_category()};
  return {};
}

std::optional<fs::path> autostart_entry_path(std::string_view identifier) {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (auto home = home_folder()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  // The link names the running binary. If it cannot be read, the empty result makes
  // apply_autostart refuse to enable.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string quote_exec_argument(std::string_view argument) {
  // Inside double quotes, ", `, $ and \ take a backslash; % is doubled as a
  // field-code escape. The whole value then gets the string escape of \.
  std::string quoted = "\"";
  // The path /opt/a$b%c becomes "/opt/a\$b%%c" in this pass and "/opt/a\\$b%%c" in the next. A
  // backslash in the path ends up as four. The passes must stay in this order, because the second
  // has to double the backslashes added by the first.
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else if (c == '\t') escaped += "\\t";
    else if (c == '\r') escaped += "\\r";
    else escaped += c;
  }
  return escaped;
}

std::string desktop_entry_text(const fs::path& exe, bool hidden, EntrySwitches keep) {
  std::string text = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Quillora\n"
                     "Comment=Private dictation\n"
                     "Exec=" + exec_value(exe, hidden) + "\n"
                     "Terminal=false\n";
  // Hidden is written only when set, as switches_of reads a missing key as not set.
  if (keep.hidden) text += "Hidden=true\n";
  text += keep.gnome_disabled ? "X-GNOME-Autostart-enabled=false\n" : "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::optional<std::string> desktop_entry_exec(std::string_view entry) { return entry_value(entry, "Exec"); }

bool is_development_tree(const fs::path& exe) {
  std::error_code ec;
  // The root has no relative path, which ends the climb; its parent is itself, so the loop would
  // not stop otherwise. For /src/app/build-debug/bin/tool, bin is passed over, then build-debug
  // matches and /src/app/CMakeLists.txt decides.
  for (fs::path dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    const std::string name = dir.filename().string();
    if (name == "build" || name.rfind("build-", 0) == 0) {
      if (fs::is_regular_file(dir.parent_path() / "CMakeLists.txt", ec)) return true;
    }
  }
  return false;
}

std::error_code apply_autostart(AutostartEntryStore& store, const std::optional<fs::path>& exe, bool enabled,
                                bool hidden) {
  // Removal comes before the check of exe, so autostart can be switched off even when the
  // program's own path is unknown.
  if (!enabled) return store.remove();
  if (!exe) return std::make_error_code(std::errc::no_such_file_or_directory);
  // The user may have switched the entry off in the desktop's startup settings.
  return store.write(desktop_entry_text(*exe, hidden, switches_of(store.read())));
}

void sync_autostart(const log::LogSender& log, AutostartEntryStore& store, const std::optional<fs::path>& exe,
                    bool enabled, bool hidden) {
  // Only the Exec line decides: the other keys are the desktop's to change.
  std::optional<std::string> desired;
  if (enabled && exe) desired = exec_value(*exe, hidden);
  const std::optional<std::string> current = store.read();
  std::optional<std::string> current_exec;
  // An entry without an Exec line becomes an empty string, not an empty optional, so it still
  // differs from having no entry and is removed when autostart is off.
  if (current) current_exec = entry_value(*current, "Exec").value_or(std::string());
  if (desired == current_exec) return;
  // Checked only after a difference is found, so a matching entry logs nothing. A binary run from
  // a build tree leaves the stored entry as it is.
  if (exe && is_development_tree(*exe)) {
    log::log_event(log, "settings", "autostartNotSyncedInDevBuild", {{"enabled", enabled}});
    return;
  }
  const std::error_code ec = apply_autostart(store, exe, enabled, hidden);
  log::log_event(log, "settings", "autostartSynced", {{"enabled", enabled}, {"ok", !ec}});
}

bool shell_open(std::string_view target, const char* opener, const ql::rt::Clock& clock, ql::rt::Duration wait) {
  return platform::open_in_browser(std::string(target), wait, opener, clock);
}

}  // namespace quillora::autostart
