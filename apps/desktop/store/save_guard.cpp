/*
 * Carries the result of a load over to the next save, so that content the store never took in is
 * not overwritten. after_load decides whether the guard is armed; before_save does nothing unless
 * it is, and disarms it once the file is moved or needs no protection. A failure keeps it armed,
 * so the next save tries again.
 */
#include "store/save_guard.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillora::store {

SaveGuard SaveGuard::after_load(const std::filesystem::path& path, const JsonFileLoad& load,
                                const StoreContext& ctx) {
  SaveGuard guard;
  // A corrupt file with a quarantine path has already left its place, so only these two cases
  // leave something to protect.
  const bool left_in_place = load.outcome == JsonFileLoad::Outcome::Unreadable ||
                             (load.outcome == JsonFileLoad::Outcome::Corrupt && !load.quarantine_path);
  if (!left_in_place) return guard;
  guard.path_ = path;
  guard.armed_ = true;
  guard.tag_ = load.outcome == JsonFileLoad::Outcome::Corrupt ? "corrupt" : "unreadable";
  if (load.outcome == JsonFileLoad::Outcome::Unreadable)
    log::log_event(ctx.log, "store", "dataFileUnreadable",
                   {{"file", path.filename().string()}, {"reason", load.reason}}, *ctx.clock);
  return guard;
}

IoResult SaveGuard::before_save(const StoreContext& ctx) {
  if (!armed_) return {};
  return set_aside(ctx);
}

IoResult SaveGuard::set_aside(const StoreContext& ctx) {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {  // gone: nothing left to protect
      armed_ = false;
      return {};
    }
    // The state of the file is unknown, so the failure is returned and the guard stays armed.
    IoFailure failure = io_failure_from_errno(errno);
    log::log_event(ctx.log, "store", "dataFileSetAsideFailed",
                   {{"file", path_.filename().string()}, {"kind", failure.kind}}, *ctx.clock);
    return failure;
  }
  if (!S_ISREG(st.st_mode)) {
    // The write refuses links and cannot rename over a folder: nothing is at risk.
    armed_ = false;
    return {};
  }
  MoveAside moved = move_aside(path_, tag_, *ctx.clock);
  if (!moved.result.ok()) {
    log::log_event(ctx.log, "store", "dataFileSetAsideFailed",
                   {{"file", path_.filename().string()}, {"kind", moved.result.failure().kind}}, *ctx.clock);
    return moved.result;
  }
  // Disarmed only after the move succeeded; later saves then replace the store's own file freely.
  armed_ = false;
  log::log_event(ctx.log, "store", "dataFileSetAside",
                 {{"file", path_.filename().string()}, {"movedTo", moved.moved_to.filename().string()}}, *ctx.clock);
  return {};
}

}  // namespace quillora::store
