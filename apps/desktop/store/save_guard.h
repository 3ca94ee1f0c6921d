#pragma once
// Protects a data file that a store could not take over (unreadable, or
// damaged and not movable aside) from being replaced by the store's first save,
// which would hold only what this run knows: the file is moved aside to
// "<name>.unreadable-<unix ms>" (or ".corrupt-" for a damaged one) before
// anything replaces it.

#include <filesystem>

#include "store/io_failure.h"
#include "store/json_file.h"
#include "store/store_context.h"

namespace quillora::store {

class SaveGuard {
 public:
  // Nothing to protect.
  SaveGuard() = default;

  // After a load: armed for Unreadable (logged as "store"/"dataFileUnreadable"
  // with the reason) and for Corrupt without a quarantine path. The file stays
  // in place, so a run that saves nothing leaves it for the next start.
  static SaveGuard after_load(const std::filesystem::path& path, const JsonFileLoad& load, const StoreContext& ctx);

  // Before every save. While armed, moves a regular file at the path aside
  // (logs "store"/"dataFileSetAside"); a file that is gone, a folder or a link
  // needs nothing, since a save never replaces those. On failure (logged as
  // "store"/"dataFileSetAsideFailed") the save must not go on.
  IoResult before_save(const StoreContext& ctx);

  bool armed() const { return armed_; }

 private:
  IoResult set_aside(const StoreContext& ctx);

  std::filesystem::path path_;
  const char* tag_ = "unreadable";
  bool armed_ = false;
};

}  // namespace quillora::store
