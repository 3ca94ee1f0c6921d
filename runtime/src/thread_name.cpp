#include "runtime/thread_name.h"

#include <pthread.h>

namespace ql::rt {

namespace {
thread_local std::string t_name;
constexpr size_t kSystemNameMax = 15;
}  // namespace

namespace {
// The first n bytes of text, one byte fewer while that would cut a UTF-8 sequence.
std::string utf8_prefix(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}
}  // namespace

std::string system_thread_name(std::string_view full) {
  if (full.size() <= kSystemNameMax) return std::string(full);
  // Names that share their first 15 bytes ("ql-local-preload" and
  // "ql-local-preload-start") must stay apart in the system's view: the cut
  // name keeps the last two bytes of the full name after a "~".
  const std::string_view tail = full.substr(full.size() - 2);
  const bool ascii_tail = (static_cast<unsigned char>(tail[0]) & 0x80) == 0 &&
                          (static_cast<unsigned char>(tail[1]) & 0x80) == 0;
  if (!ascii_tail) return utf8_prefix(full, kSystemNameMax);
  return utf8_prefix(full, kSystemNameMax - 3) + "~" + std::string(tail);
}

void set_current_thread_name(std::string_view full) {
  t_name = std::string(full);
  pthread_setname_np(pthread_self(), system_thread_name(full).c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace ql::rt
