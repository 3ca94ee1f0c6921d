// Writes the payload samples to a file for the pages' tests.
// Usage: ql_payload_samples OUTPUT_FILE

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "ipc/tests/payload_samples.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ql_payload_samples OUTPUT_FILE\n";
    return 2;
  }
  std::error_code ec;
  std::mt19937_64 random{std::random_device{}()};
  // The random suffix keeps runs at the same time apart and gives the settings store an empty
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("ql-payload-samples-" + std::to_string(random()));
  fs::create_directories(folder, ec);
  if (ec) {
    std::cerr << "cannot create " << folder << ": " << ec.message() << '\n';
    return 1;
  }
  int rc = 0;
  try {
    const fs::path output = argv[1];
    // Renamed to the final name only after a good flush, so a failed run leaves an earlier output
    // file as it was.
    const fs::path partial = output.string() + ".partial";
    {
      // The inner block closes the stream before the rename, since Windows refuses to rename a
      // file held open this way.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write " + partial.string());
      quillora::ipc::write_payload_samples(out, folder);
      out.flush();
      if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    fs::rename(partial, output);
  } catch (const std::exception& e) {
    std::cerr << "ql_payload_samples: " << e.what() << '\n';
    rc = 1;
  }
  // Reached after success and failure alike.
  fs::remove_all(folder, ec);
  return rc;
}
