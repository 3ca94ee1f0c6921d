#include "threads/contention.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "threads/parallel_for.h"

namespace orlay {

int32_t parse_runnable_tasks(std::string_view line) {
  // "0.52 0.58 0.59 3/467 12345": the fourth field is running/total.
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return -1;
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return -1;
  }
  const size_t slash = line.find('/', at);
  if (slash == std::string_view::npos) return -1;
  int32_t value = 0;
  const char* first = line.data() + at;
  const char* last = line.data() + slash;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || value < 0) return -1;
  return value;
}

int32_t free_processors(int32_t cpus, int32_t runnable) {
  if (runnable < 1) return -1;
  return std::max(cpus - (runnable - 1), 0);
}

int32_t free_processors_now() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return -1;
  return free_processors(cpu_count(), parse_runnable_tasks(std::string_view(buffer, static_cast<size_t>(n))));
}

}  // namespace orlay
