#pragma once
// What the store operations need from the program: the log and the clock.

#include "log/structured_log.h"
#include "runtime/clock.h"

namespace quillora::store {

struct StoreContext {
  log::LogSender log;
  const ql::rt::Clock* clock = &ql::rt::system_clock();
};

}  // namespace quillora::store
