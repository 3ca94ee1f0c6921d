#pragma once
// A browser opener for tests: records each address and answers as told.

#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/browser_opener.h"

namespace quillora::platform {

class FakeBrowserOpener {
 public:
  void set_result(bool started);
  std::vector<std::string> addresses() const;
  // An opener that calls into this object, which must outlive it.
  BrowserOpenerFn opener();

 private:
  mutable std::mutex mutex_;
  bool started_ = true;
  std::vector<std::string> addresses_;
};

}  // namespace quillora::platform
