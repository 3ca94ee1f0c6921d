/*
 * Estimates how much processor time is free for this process's threads. The system-wide figure
 * comes from a load line that is parsed, reduced by the caller's own threads and set against the
 * CPU count, with -1 carried through as "unknown". Separate clock readings give the processor time
 * used, the share threads received and a once-measured polling time.
 */
#include "threads/contention.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "threads/parallel_for.h"

namespace orlay {

int32_t parse_runnable_tasks(std::string_view line) {
  // "0.52 0.58 0.59 3/467 12345": the fourth field is running/total.
  size_t at = 0;
  // Each round skips one run of spaces, so doubled spaces count as one separator; after three
  // rounds `at` is on the fourth field.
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
  // Requiring the number to end exactly at the slash rejects text such as "3x/467" as well as a
  // slash found in a later field.
  if (error != std::errc() || end != last || value < 0) return -1;
  return value;
}

int32_t free_processors(int32_t cpus, int32_t runnable, int32_t own_spinning) {
  if (runnable < 1) return -1;
  // With 8 processors, 12 runnable and 7 own spinners, others = 12 - 1 - 7 = 4, leaving 4. The
  // clamp keeps others from going negative when fewer spinners are runnable than claimed.
  const int32_t others = runnable - 1 - std::clamp(own_spinning, 0, runnable - 1);
  return std::max(cpus - others, 0);
}

int32_t free_processors_now(int32_t own_spinning) {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return -1;
  return free_processors(cpu_count(), parse_runnable_tasks(std::string_view(buffer, static_cast<size_t>(n))),
                         own_spinning);
}

int64_t process_cpu_us() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return -1;
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double cpu_share(int64_t cpu_us, int64_t wall_us, int32_t threads) {
  if (cpu_us < 0 || wall_us <= 0 || threads < 1) return 1.0;
  return static_cast<double>(cpu_us) / (static_cast<double>(wall_us) * threads);
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

int64_t pool_poll_floor_us() {
  // Processor time, not wall time: a preempted worker spins longer in wall
  // time, so this stays a floor on a busy machine. A worker's round also
  // reads the pool's flags; this one reads one word.
  static const int64_t floor_us = [] {
    // The function-local static runs this measurement on the first call only; later callers get
    // the stored value.
    const auto thread_us = [] {
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    std::atomic<int32_t> flag{0};
    const int64_t t0 = thread_us();
    for (int64_t i = 0; i < kPoolPollRounds && flag.load(std::memory_order_relaxed) == 0; ++i) cpu_relax();
    return thread_us() - t0;
  }();
  return floor_us;
}

}  // namespace orlay
