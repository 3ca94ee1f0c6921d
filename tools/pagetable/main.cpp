// ql_pagetable <page folder> <output .cpp> <function name>
// Writes the embedded page table of a page folder as C++ source.
#include <cstdio>
#include <fstream>
#include <string>

#include "page_table_builder.h"

// Turns a page folder into one C++ source file: build_table reads and compresses the pages,
// emit_source renders the text, and a .tmp file beside the output is renamed over it. Returns 2
// for a wrong argument count and 1 for a failed step.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ql_pagetable <page folder> <output.cpp> <function name>\n");
    return 2;
  }
  auto built = quillora::pagetable::build_table(argv[1]);
  if (auto* error = std::get_if<quillora::pagetable::BuildError>(&built)) {
    std::fprintf(stderr, "ql_pagetable: %s\n", error->message.c_str());
    return 1;
  }
  std::string source =
      quillora::pagetable::emit_source(std::get<quillora::pagetable::BuiltTable>(built), argv[3]);
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.good()) {
      std::fprintf(stderr, "ql_pagetable: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "ql_pagetable: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
