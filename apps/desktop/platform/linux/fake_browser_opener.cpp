/*
 * Hands out a callback that logs addresses under the same mutex as the setter and the getter, so a
 * test may use it from several threads.
 */
#include "platform/linux/fake_browser_opener.h"

namespace quillora::platform {

void FakeBrowserOpener::set_result(bool started) {
  std::lock_guard g(mutex_);
  started_ = started;
}

std::vector<std::string> FakeBrowserOpener::addresses() const {
  std::lock_guard g(mutex_);
  return addresses_;
}

BrowserOpenerFn FakeBrowserOpener::opener() {
  return [this](const std::string& address) {
    std::lock_guard g(mutex_);
    addresses_.push_back(address);
    return started_;
  };
}

}  // namespace quillora::platform
