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

  // After a load: for Unreadable, or Corrupt without a quarantine path, tries
  // to move the file aside at once and stays armed when that fails. Logs
  // "store"/"dataFileSetAside" or "store"/"dataFileSetAsideFailed".
  static SaveGuard after_load(const std::filesystem::path& path, const JsonFileLoad& load, const StoreContext& ctx);

  // Before every save. While armed, moves the file aside (a regular file that
  // is gone by now needs nothing); on failure the save must not go on.
  IoResult before_save(const StoreContext& ctx);

  bool armed() const { return armed_; }

 private:
  IoResult set_aside(const StoreContext& ctx);

  std::filesystem::path path_;
  const char* tag_ = "unreadable";
  bool armed_ = false;
};

}  // namespace quillora::store
