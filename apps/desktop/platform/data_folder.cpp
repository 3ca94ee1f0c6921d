#include "platform/data_folder.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quillora::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> data_folder(std::string_view identifier) {
  // The XDG rules ignore relative values.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / identifier;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

}  // namespace quillora::platform
