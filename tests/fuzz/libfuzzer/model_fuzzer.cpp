// libFuzzer: edit recipes on one family's fixture file. The family comes from
// QL_FUZZ_FAMILY (scripts/fuzz.sh sets it), so a crashing input is the recipe
// alone and goes to tests/fuzz-regressions/model/<family>/ as it is.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_entries.h"
#include "model_bases.h"

namespace {
std::string family;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* f = std::getenv("QL_FUZZ_FAMILY");
  family = f != nullptr ? f : "";
  if (ql::fuzz::model_base(family) == nullptr) {
    std::fprintf(stderr, "model_fuzzer: set QL_FUZZ_FAMILY to one of:");
    for (const std::string& name : ql::fuzz::model_families()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  // For writing a recipe by hand: the slots a step's index picks from.
  if (std::getenv("QL_FUZZ_LIST_SLOTS") != nullptr) {
    const auto& slots = ql::fuzz::model_base(family)->slots;
    for (size_t i = 0; i < slots.size(); ++i) std::printf("%zu %s\n", i, slots[i].name.c_str());
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ql::fuzz::model_input(family, data, size);
  return 0;
}
