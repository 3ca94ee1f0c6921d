/*
 * Installs a new version beside the running one and starts it. The package is unpacked into a
 * ".partial" folder, checked, flushed to disk and renamed to its final name; only then is the
 * "current" link moved and the program executed. A failure before the link moves leaves the old
 * version in use, and a start that returns moves the link back. Errors travel as text, and an
 * empty optional means success. Callers get the root that install_release needs from
 * find_install_root.
 */
#include "platform/linux/release_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace quillora::platform {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int error) { return std::strerror(error); }

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// A relative path without "." or ".." components and not empty, in normal form.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  fs::path raw{std::string(name)};
  for (const fs::path& part : raw) {
    const std::string s = part.string();
    // Empty and "." parts are dropped, so "./bin//Quillora" becomes "bin/Quillora". A ".." is
    // refused even where it would stay inside, as in "a/../b".
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// True when a link at entry (relative to the folder) pointing at target stays inside.
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Walks the target from the link's own folder, with the stack as the current depth. For entry
  // "lib/a/x", "../b" goes from lib/a to lib/b and passes, while "../../../b" needs a third step
  // up from an empty stack and fails.
  std::vector<std::string> stack;
  for (const fs::path& part : entry.parent_path()) stack.push_back(part.string());
  for (const fs::path& part : fs::path{std::string(target)}) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else {
      stack.push_back(s);
    }
  }
  return true;
}

bool fsync_path(const fs::path& path, bool directory) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

std::optional<std::string> fsync_tree(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status looks at the link itself, so links are neither opened nor followed; flushing
    // the folder that holds them covers their entries.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(status) && !fsync_path(it->path(), false)) return "could not flush " + it->path().string();
    if (fs::is_directory(status) && !fsync_path(it->path(), true)) return "could not flush " + it->path().string();
  }
  if (ec) return "could not walk the unpacked folder: " + ec.message();
  // The iterator does not yield the starting folder, so it is flushed separately.
  if (!fsync_path(folder, true)) return "could not flush " + folder.string();
  return std::nullopt;
}

// Points root/current at target ("versions/<v>") by renaming a new link over it.
std::optional<std::string> switch_current(const fs::path& root, const fs::path& target) {
  const fs::path fresh = root / "current.new";
  std::error_code ec;
  // A link left by an interrupted switch would make symlink fail with EEXIST.
  fs::remove(fresh, ec);
  if (symlink(target.c_str(), fresh.c_str()) != 0) return "could not create the link: " + errno_text(errno);
  // rename replaces the old link in one step, so "current" names either the old version or the new
  // one and is never absent. The target is relative to root, where the link lives.
  if (rename(fresh.c_str(), (root / "current").c_str()) != 0) {
    // Kept before the cleanup, which may change errno.
    int error = errno;
    fs::remove(fresh, ec);
    return "could not switch the current version: " + errno_text(error);
  }
  fsync_path(root, true);
  return std::nullopt;
}

// The name becomes a single folder under versions, so no slash may pass: "1.2.0-rc.1+5" is
// accepted, "1/2" and ".." are not.
bool safe_version_name(std::string_view version) {
  if (version.empty() || version.size() > 128 || version == "." || version == "..") return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::variant<fs::path, std::string> find_install_root(const fs::path& executable) {
  std::error_code ec;
  // Resolving links turns <root>/current/bin/Quillora into <root>/versions/<version>/bin/Quillora,
  // which the steps up to root below rely on.
  fs::path real = fs::canonical(executable, ec);
  if (ec) return std::string("the program's own path cannot be resolved");
  fs::path bin = real.parent_path();
  fs::path version = bin.parent_path();
  fs::path versions = version.parent_path();
  fs::path root = versions.parent_path();
  if (real.filename() != "Quillora" || bin.filename() != "bin" || versions.filename() != "versions") {
    return std::string("the program is not installed as <root>/versions/<version>/bin/Quillora, so it cannot update itself");
  }
  if (!fs::is_symlink(fs::symlink_status(root / "current", ec))) {
    return std::string("the install folder " + root.string() + " has no \"current\" link, so the program cannot update itself");
  }
  // Both folders are written to: versions receives the unpacked release and root the replaced
  // link.
  if (access(root.c_str(), W_OK) != 0 || access(versions.c_str(), W_OK) != 0) {
    return std::string("the install folder " + root.string() + " is not writable");
  }
  return root;
}

std::optional<std::string> extract_package(std::string_view package, const fs::path& dest) {
  struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return "out of memory";
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::string("the package is not a tar archive: ") + archive_text(reader.get());
  }
  size_t entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return "the package is damaged: " + archive_text(reader.get());
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto relative = safe_relative(name);
    if (!relative) {
      if (!name.empty() && name.find_first_not_of("./") == std::string::npos && archive_entry_filetype(entry) == AE_IFDIR) {
        archive_read_data_skip(reader.get());
        continue;  // "./" itself
      }
      return "the package holds an unsafe path: " + name;
    }
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    // The permission mask below would drop these bits anyway; a package that carries them is
    // refused outright.
    if (archive_entry_mode(entry) & (S_ISUID | S_ISGID)) return "the package holds a set-id file: " + name;
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      // A hard link names another entry from the top of the archive, not from the link's folder,
      // so it gets the same check and the same dest prefix as an entry name.
      auto target = safe_relative(hardlink);
      if (!target) return "the package holds a link leaving its folder: " + name;
      archive_entry_set_hardlink(entry, (dest / *target).c_str());
    } else if (type == AE_IFLNK) {
      // A symlink's target is stored unchanged and is resolved from the link's own folder, hence
      // the different check.
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*relative, target)) {
        return "the package holds a link leaving its folder: " + name;
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return "the package holds a device, fifo or socket: " + name;
    }
    archive_entry_set_pathname(entry, (dest / *relative).c_str());
    // Takes write permission from group and others: 0777 becomes 0755 and 0664 becomes 0644.
    archive_entry_set_perm(entry, mode & 0755);
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::string("could not unpack ") + name + ": " + archive_text(writer.get());
    }
    if (!hardlink && type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // Each block brings its own offset, so holes in a sparse file keep their place. The loop
      // also ends on errors; only ARCHIVE_EOF means the whole file was read.
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return std::string("could not write ") + name + ": " + archive_text(writer.get());
        }
      }
      if (r != ARCHIVE_EOF) return "the package is damaged at " + name;
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::string("could not finish ") + name + ": " + archive_text(writer.get());
    }
    ++entries;
  }
  // libarchive leaves some folder times and permissions until the close, so closing here, not in
  // the deleter, lets a failure be reported.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::string("could not finish unpacking: ") + archive_text(writer.get());
  }
  if (entries == 0) return "the package is empty";
  return std::nullopt;
}

std::string exec_program(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // Holds pointers into the strings of all, which must not change from here on. The program comes
  // first as argv[0], and execv needs the null at the end.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Returns only on failure; on success the new program has replaced this process.
  execv(program.c_str(), argv.data());
  return "the new version could not be started: " + errno_text(errno);
}

std::string install_release(std::string_view package, const InstallOptions& options) {
  if (!safe_version_name(options.version)) return "the release version is not a usable folder name";
  const fs::path versions = options.root / "versions";
  const fs::path partial = versions / (options.version + ".partial");
  const fs::path final_folder = versions / options.version;
  const fs::path current = options.root / "current";
  std::error_code ec;
  // The link's own text, such as "versions/1.2.0", is kept so that a failed start can restore it
  // exactly.
  const fs::path previous = fs::read_symlink(current, ec);
  if (ec) return "the install folder has no \"current\" link";
  // weakly_canonical also accepts a final folder that does not exist yet. Stopping here also
  // protects the running version, since final_folder is deleted further down.
  if (fs::weakly_canonical(options.root / previous, ec) == fs::weakly_canonical(final_folder, ec)) {
    return "this version is already the current one";
  }

  fs::remove_all(partial, ec);
  // create_directories returns false for a folder that already exists, so a leftover that could
  // not be removed ends the install instead of mixing with new files.
  if (!fs::create_directories(partial, ec) || ec) return "could not create " + partial.string();
  auto fail_before_switch = [&](std::string why) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return why;
  };
  if (auto bad = extract_package(package, partial)) return fail_before_switch(*bad);
  struct stat program_stat {};
  // lstat does not follow links, so the program must be a regular file its owner may execute, not
  // a link to one.
  if (lstat((partial / kProgramInVersion).c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode) ||
      !(program_stat.st_mode & S_IXUSR)) {
    return fail_before_switch("the package has no program at " + std::string(kProgramInVersion));
  }
  // Flushed before the rename, so that after a crash the final name does not stand for
  // half-written files.
  if (auto bad = fsync_tree(partial)) return fail_before_switch(*bad);
  fs::remove_all(final_folder, ec);  // a leftover of an earlier attempt, never the current one
  if (rename(partial.c_str(), final_folder.c_str()) != 0) {
    return fail_before_switch("could not move the new version into place: " + errno_text(errno));
  }
  // Puts the new folder's name on disk before "current" is made to point at it.
  fsync_path(versions, true);

  if (auto bad = switch_current(options.root, fs::path("versions") / options.version)) {
    // The link still names the old version, so the new folder can go.
    fs::remove_all(final_folder, ec);
    return *bad;
  }
  // Any return from exec counts as a failed start.
  std::string why = options.exec(current / kProgramInVersion, options.arguments);
  // Still here: the new program did not start. Switch back, keep the old one.
  if (auto bad = switch_current(options.root, previous)) return why + "; switching back failed: " + *bad;
  // Reached only once the link is back on the old version; if that fails, the folder stays because
  // "current" still points to it.
  fs::remove_all(final_folder, ec);
  return why;
}

}  // namespace quillora::platform
