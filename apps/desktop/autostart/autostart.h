#pragma once
// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<identifier>.desktop,
// kept in line with general.launchAtLogin and general.startHidden.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "log/structured_log.h"

namespace quillora::autostart {

// Where the entry lives; reading, writing and deleting it.
class AutostartEntryStore {
 public:
  virtual ~AutostartEntryStore() = default;
  // The stored entry, or nullopt when it is missing or cannot be read.
  virtual std::optional<std::string> read() = 0;
  virtual std::error_code write(const std::string& entry) = 0;
  // Removing an entry that is already gone is success.
  virtual std::error_code remove() = 0;
};

// The real store: one file, replaced atomically.
class XdgAutostartStore final : public AutostartEntryStore {
 public:
  explicit XdgAutostartStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> read() override;
  std::error_code write(const std::string& entry) override;
  std::error_code remove() override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default ~/.config); nullopt without a home.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view identifier);

// The running program's file (/proc/self/exe); nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_executable();

// One Exec argument, quoted and escaped for an Exec key of a desktop entry.
std::string quote_exec_argument(std::string_view argument);

// The whole desktop entry that starts exe, with "--hidden" when hidden.
std::string desktop_entry_text(const std::filesystem::path& exe, bool hidden);

// True when exe lies in a build folder ("build" or "build-…") of a source tree:
// the folder's parent holds the tree's CMakeLists.txt.
bool is_development_tree(const std::filesystem::path& exe);

// Writes or deletes the entry without looking at it first. Errors: the store's,
// or no_such_file_or_directory when the program's own path is unknown.
std::error_code apply_autostart(AutostartEntryStore& store, const std::optional<std::filesystem::path>& exe,
                                bool enabled, bool hidden);

// Brings the entry in line at start-up; leaves a development tree alone. Logs
// settings/autostartSynced or settings/autostartNotSyncedInDevBuild.
void sync_autostart(const log::LogSender& log, AutostartEntryStore& store,
                    const std::optional<std::filesystem::path>& exe, bool enabled, bool hidden);

// Hands a path or address to the desktop's default handler (xdg-open, spawned
// with an argument vector, never through a shell). True when the opener
// reported success or still runs after a few seconds.
bool shell_open(std::string_view target, const char* opener = "xdg-open");

}  // namespace quillora::autostart
