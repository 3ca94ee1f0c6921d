// How many processors other work leaves free right now.
#pragma once

#include <cstdint>
#include <string_view>

namespace orlay {

// The runnable tasks of the whole system in a /proc/loadavg line (the number
// before the slash in its fourth field, the calling thread included); -1 when
// the line does not hold one.
int32_t parse_runnable_tasks(std::string_view loadavg_line);

// Processors among `cpus` not taken by other runnable tasks when `runnable`
// tasks, the caller and `own_spinning` threads of its own among them, are
// runnable: 0 when the others fill every processor; -1 when `runnable` is
// unknown (below 1).
int32_t free_processors(int32_t cpus, int32_t runnable, int32_t own_spinning = 0);

// The same for this system now: /proc/loadavg against the CPU count; -1 when
// it cannot be read.
int32_t free_processors_now(int32_t own_spinning = 0);

// Processor time this process has used, all its threads together, in
// microseconds; -1 when it cannot be read.
int64_t process_cpu_us();

// The share of their processors' time `threads` threads got over `wall_us`
// when the process used `cpu_us` of processor time meanwhile (other threads
// of the process count too); 1 when either time is unknown or not positive.
double cpu_share(int64_t cpu_us, int64_t wall_us, int32_t threads);

// The rounds a compute pool's worker polls for the next graph before it
// sleeps (ggml's polling level 1), and the time this processor takes for as
// many rounds of a lighter loop, measured once: a worker that finished a
// graph less than this long ago is still runnable.
inline constexpr int32_t kPoolPollLevel = 1;
inline constexpr int64_t kPoolPollRounds = 1024 * 128 * kPoolPollLevel;
int64_t pool_poll_floor_us();

}  // namespace orlay
