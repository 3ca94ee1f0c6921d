// SHA-256 of a 1 GiB file in 1 MiB reads, the whole-file test of a model download.
// On the build machine: about 0.75 s per pass; `sha256sum` on a cached 1 GiB file
// takes about 3.4 s there.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "models/download_manager.h"

namespace {

const std::string& bench_file() {
  static const std::string path = [] {
    char pattern[] = "/tmp/ql-sha256-bench-XXXXXX";
    const int fd = mkstemp(pattern);
    std::string block(1 << 20, '\0');
    uint32_t x = 1;
    for (int mib = 0; mib < 1024; ++mib) {
      for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    close(fd);
    return std::string(pattern);
  }();
  return path;
}

void BM_Sha256OneGibFile(benchmark::State& state) {
  const int fd = open(bench_file().c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    std::error_code error;
    benchmark::DoNotOptimize(quillora::models::fetch::sha256_file_hex(fd, error));
    if (error) state.SkipWithError("read failed");
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
  unlink(bench_file().c_str());
}
BENCHMARK(BM_Sha256OneGibFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
