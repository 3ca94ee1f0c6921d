#include "autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "platform/linux/browser_opener.h"
#include "runtime/json_strict.h"

namespace quillora::autostart {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

// Replaces every byte sequence that is not UTF-8 by U+FFFD.
std::string to_valid_utf8(std::string_view s) {
  if (ql::rt::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (i + len <= s.size() && ql::rt::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> XdgAutostartStore::read() {
  std::error_code ec;
  if (!fs::is_regular_file(file_, ec)) return std::nullopt;
  const auto size = fs::file_size(file_, ec);
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::error_code XdgAutostartStore::write(const std::string& entry) {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return ec;
  // A fresh, exclusively created temporary file beside the entry, then rename.
  std::random_device rd;
  const fs::path tmp = file_.parent_path() / (file_.filename().string() + ".tmp-" + std::to_string(rd()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code err(errno, std::generic_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::error_code err(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    const std::error_code err(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

std::error_code XdgAutostartStore::remove() {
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
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string quote_exec_argument(std::string_view argument) {
  // Inside double quotes, ", `, $ and \ take a backslash; % is doubled as a
  // field-code escape. The whole value then gets the string escape of \.
  std::string quoted = "\"";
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

std::string desktop_entry_text(const fs::path& exe, bool hidden) {
  std::string exec = quote_exec_argument(to_valid_utf8(exe.string()));
  if (hidden) exec += " --hidden";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillora\n"
         "Comment=Private dictation\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool is_development_tree(const fs::path& exe) {
  std::error_code ec;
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
  if (!enabled) return store.remove();
  if (!exe) return std::make_error_code(std::errc::no_such_file_or_directory);
  return store.write(desktop_entry_text(*exe, hidden));
}

void sync_autostart(const log::LogSender& log, AutostartEntryStore& store, const std::optional<fs::path>& exe,
                    bool enabled, bool hidden) {
  std::optional<std::string> desired;
  if (enabled && exe) desired = desktop_entry_text(*exe, hidden);
  const std::optional<std::string> current = store.read();
  if (desired == current) return;
  if (exe && is_development_tree(*exe)) {
    log::log_event(log, "settings", "autostartNotSyncedInDevBuild", {{"enabled", enabled}});
    return;
  }
  const std::error_code ec = apply_autostart(store, exe, enabled, hidden);
  log::log_event(log, "settings", "autostartSynced", {{"enabled", enabled}, {"ok", !ec}});
}

bool shell_open(std::string_view target, const char* opener) {
  return platform::open_in_browser(std::string(target), platform::kBrowserExitWait, opener);
}

}  // namespace quillora::autostart
