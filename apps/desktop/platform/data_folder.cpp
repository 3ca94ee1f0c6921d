/*
 * Works out where the program's data lives and creates folders that only the user can enter.
 * data_folder() only builds a path and touches no disk; make_private_folder_tree() creates the
 * ancestors from the top down and then checks the folder itself.
 */
#include "platform/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quillora::platform {

namespace fs = std::filesystem;

namespace {

// HOME wins over the passwd entry; a relative value in either is ignored.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::string failure(const fs::path& folder, const std::string& what) {
  return "the folder " + folder.string() + " " + what;
}

// One folder: made 0700 when missing, narrowed to 0700 when ours and wider.
std::optional<std::string> make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return std::nullopt;
  if (errno != EEXIST) return failure(folder, std::string("cannot be created: ") + std::strerror(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link is reported as not a folder and its target's
  // rights stay unchanged.
  if (::lstat(folder.c_str(), &st) != 0) return failure(folder, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return failure(folder, "is not a folder");
  if (st.st_uid != ::geteuid()) return failure(folder, "belongs to another user");
  // The mask includes the set-id and sticky bits, so 02700 is reset to 0700 too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return failure(folder, std::string("cannot be made private: ") + std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> make_private_folder_tree(const fs::path& folder) {
  // Missing ancestors are made private too; existing ones are not touched.
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects upwards: for /home/u/.local/share/x with only /home/u present, share comes first,
  // then .local. The reversed loop below creates .local first.
  for (fs::path p = folder.parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder since the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return failure(*it, std::string("cannot be created: ") + std::strerror(errno));
    }
  }
  return make_private_folder(folder);
}

std::optional<fs::path> data_folder(std::string_view identifier) {
  // The XDG rules ignore relative values.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / identifier;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

}  // namespace quillora::platform
