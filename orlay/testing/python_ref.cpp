#include "testing/python_ref.h"

#include <fstream>

#include "testing/child_process.h"

namespace orlay_testing {

int run_python(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kReferencePython};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv);
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

}  // namespace orlay_testing
