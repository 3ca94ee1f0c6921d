// Stand-ins for the families not built yet: each is registered by its name and
// has no hooks, so loading one of its files answers ORLAY_ERR_NOT_IMPLEMENTED.
// A family's own module defines its `descriptor` (and its older-format loader,
// where it has one); its stand-in line here is removed at the same time.
#include "model/arch_descriptor.h"
#include "model/model.h"

namespace orlay {

#define ORLAY_PENDING_FAMILY(ns, arch_name)                                                                      \
  namespace ns {                                                                                                 \
  extern const ArchDescriptor descriptor;                                                                        \
  const ArchDescriptor descriptor = {arch_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, \
                                     nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};         \
  }


#undef ORLAY_PENDING_FAMILY

}  // namespace orlay
