// Running an independent Python reference and comparing with its output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orlay_testing {

// Debian's interpreter, which the references run under.
inline constexpr const char* kReferencePython = "/usr/bin/python3";
// Exit code of a reference whose modules are missing: the test skips.
inline constexpr int kReferenceSkipCode = 77;

struct PythonResult {
  int code = -1;       // exit code; kReferenceSkipCode: modules missing; -1: no python3
  std::string output;  // standard output and error
};

// Runs /usr/bin/python3 `script` `args` (argument vector, no shell) with the
// reference kit (orlay/testing/refkit) on PYTHONPATH.
PythonResult run_reference(const std::filesystem::path& script, const std::vector<std::string>& args);

// orlay/testing/refkit in the source tree.
std::filesystem::path refkit_dir();

// A file of little-endian F32 values; empty when it cannot be read.
std::vector<float> read_f32(const std::filesystem::path& path);

// Largest |got - want| relative to the largest |want|; infinite when the
// sizes differ, `want` is empty or a difference is not a number.
double relative_error(const std::vector<float>& got, const std::vector<float>& want);

}  // namespace orlay_testing

// In a test body: skips when python3 or the reference's modules are missing.
#define SKIP_WITHOUT_REFERENCE(result)                                                         \
  do {                                                                                         \
    if ((result).code == -1) GTEST_SKIP() << orlay_testing::kReferencePython << " is missing"; \
    if ((result).code == orlay_testing::kReferenceSkipCode) GTEST_SKIP() << (result).output;   \
  } while (0)
