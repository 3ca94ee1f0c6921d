#include "runtime/thread_name.h"

#include <pthread.h>

namespace ql::rt {

namespace {
thread_local std::string t_name;
constexpr size_t kSystemNameMax = 15;
}  // namespace

std::string system_thread_name(std::string_view full) {
  std::string s(full.substr(0, kSystemNameMax));
  // Never cut a UTF-8 sequence in half.
  if (full.size() > kSystemNameMax) {
    size_t end = s.size();
    while (end > 0 && (static_cast<unsigned char>(s[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0 && (static_cast<unsigned char>(s[end - 1]) & 0x80)) s.resize(end - 1);
  }
  return s;
}

void set_current_thread_name(std::string_view full) {
  t_name = std::string(full);
  pthread_setname_np(pthread_self(), system_thread_name(full).c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace ql::rt
