/*
 * Runs a Python script as a child process and measures how far the engine's numbers lie from the
 * ones it wrote. The child's output goes through a temporary log file into the result, next to the
 * exit code. Arrays come back as raw float files and are reduced to one relative error.
 */
#include "testing/python_ref.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testing/child_process.h"

namespace orlay_testing {

namespace fs = std::filesystem;

fs::path refkit_dir() { return fs::path(QL_SOURCE_DIR) / "orlay/testing/refkit"; }

PythonResult run_reference(const fs::path& script, const std::vector<std::string>& args) {
  PythonResult result;
  // Returning here leaves the code at -1, which SKIP_WITHOUT_REFERENCE turns into a skip.
  if (access(kReferencePython, X_OK) != 0) return result;
  std::string log_pattern = (fs::temp_directory_path() / "orlay-ref-log-XXXXXX").string();
  // mkstemp writes the final name into the string itself; only the name is needed, so the
  // descriptor is closed at once.
  const int log_fd = mkstemp(log_pattern.data());
  if (log_fd < 0) return result;
  close(log_fd);

  const char* old = std::getenv("PYTHONPATH");
  std::vector<std::string> argv{kReferencePython, script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The kit comes first so that its modules win over the caller's. An empty old value adds no
  // colon, since Python would read an empty entry as the current folder.
  result.code = run_child(argv, {"PYTHONPATH=" + refkit_dir().string() + (old && *old ? ":" + std::string(old) : "")},
                          log_pattern);
  std::ifstream log(log_pattern);
  result.output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(log_pattern, ec);
  return result;
}

std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // The file was opened at its end, so tellg() is its size; 10 bytes give 2 values and the odd 2
  // are left out.
  std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size() || want.empty()) return INFINITY;
  double worst = 0.0, scale = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(static_cast<double>(got[i]) - want[i]);
    // The negated test is also true for NaN, which a plain d > worst would let through.
    if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
  }
  // Equal arrays give 0 even when all zeros. Otherwise {1, 2.1} against {1, 2} gives about 0.1 / 2
  // = 0.05, and the floor prevents division by zero.
  return worst == 0.0 ? 0.0 : worst / std::max(scale, 1e-30);
}

}  // namespace orlay_testing
