// Running an independent Python reference and reading its output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orlay_testing {

// Debian's interpreter, which the references run under.
inline constexpr const char* kReferencePython = "/usr/bin/python3";
// Exit code of a reference whose modules are missing: the test skips.
inline constexpr int kReferenceSkipCode = 77;

// Runs the interpreter with these arguments (no shell), its output where the
// test's goes; its exit code, or -1.
int run_python(const std::vector<std::string>& args);

// A file of little-endian F32 values; empty when it cannot be read.
std::vector<float> read_f32(const std::filesystem::path& path);

}  // namespace orlay_testing
