// Compiled only, never run: a caller of the registry's test hook. A build
// with the test seams offers the hook; one without them does not.
#include "model/registry.h"

void register_a_test_family(const orlay::ArchDescriptor* family) {
  orlay::register_extra_arch(family);
  orlay::clear_extra_archs();
}
