// The registry of model families, by general.architecture.
#pragma once

#include <cstdint>
#include <span>

#include "model/arch_descriptor.h"
#include "model/model.h"

namespace orlay {

// The twenty-one family descriptors, in registry order.
std::span<const ArchDescriptor* const> arch_registry();

// What orlay_model_load_file searches: the built-in families, followed in a
// test build by the registered extra ones.
std::span<const ArchDescriptor* const> active_registry();

#if QL_TEST_SEAMS
// Test builds only: adds a family after the built-in ones (the library itself
// registers none). Call before loading models; not safe against concurrent loads.
void register_extra_arch(const ArchDescriptor* descriptor);
// Removes every extra family.
void clear_extra_archs();
#endif

// The entry of the active registry whose name equals `name` exactly; NULL for
// NULL or unknown.
const ArchDescriptor* find_arch(const char* name);
const ArchDescriptor* find_arch_in(std::span<const ArchDescriptor* const> registry, const char* name);

// Checks the roles a family's load left: 0, or ORLAY_ERR_NOT_IMPLEMENTED after
// one error line. A family that set none but has init_context and run serves ASR.
orlay_status check_model_roles(orlay_model& model);

// The family's ext_supported hook; false for NULL or a family without it.
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag);

// Every defined role bit.
inline constexpr uint32_t kAllRoles = ORLAY_ROLE_ASR | ORLAY_ROLE_DIARIZE | ORLAY_ROLE_LANGID | ORLAY_ROLE_VAD;

}  // namespace orlay
