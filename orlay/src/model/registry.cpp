/*
 * Maps architecture names to the built-in family descriptors and checks what a family's load
 * produced. Loading searches active_registry(), which is the constant table itself or, with
 * QL_TEST_SEAMS, a growable copy that tests can extend. After the load, check_model_roles compares
 * the model's role bits with the hooks and tables its descriptor offers, so that a model claiming
 * a role without the matching entry points is refused at load time.
 */
#include "model/registry.h"

#include <cstring>
#include <vector>

#include "core/log.h"

// Each family defines its descriptor in orlay/src/arch/<family>/.
namespace orlay {
namespace parakeet { extern const ArchDescriptor descriptor; }
namespace cohere { extern const ArchDescriptor descriptor; }
namespace canary { extern const ArchDescriptor descriptor; }
namespace qwen3_asr { extern const ArchDescriptor descriptor; }
namespace voxtral { extern const ArchDescriptor descriptor; }
namespace voxtral_realtime { extern const ArchDescriptor descriptor; }
namespace canary_qwen { extern const ArchDescriptor descriptor; }
namespace whisper { extern const ArchDescriptor descriptor; }
namespace moonshine { extern const ArchDescriptor descriptor; }
namespace moonshine_streaming { extern const ArchDescriptor descriptor; }
namespace sensevoice { extern const ArchDescriptor descriptor; }
namespace funasr_nano { extern const ArchDescriptor descriptor; }
namespace gigaam { extern const ArchDescriptor descriptor; }
namespace granite { extern const ArchDescriptor descriptor; }
namespace granite_nar { extern const ArchDescriptor descriptor; }
namespace medasr { extern const ArchDescriptor descriptor; }
namespace moss { extern const ArchDescriptor descriptor; }
namespace sortformer { extern const ArchDescriptor descriptor; }
namespace granite5_ctc { extern const ArchDescriptor descriptor; }
namespace ecapa_tdnn { extern const ArchDescriptor descriptor; }
namespace silero_vad { extern const ArchDescriptor descriptor; }

namespace {

// Searches go from front to back and the first matching name wins.
const ArchDescriptor* const kRegistry[] = {
    &parakeet::descriptor,     &cohere::descriptor,     &canary::descriptor,
    &qwen3_asr::descriptor,    &voxtral::descriptor,    &voxtral_realtime::descriptor,
    &canary_qwen::descriptor,  &whisper::descriptor,    &moonshine::descriptor,
    &moonshine_streaming::descriptor, &sensevoice::descriptor, &funasr_nano::descriptor,
    &gigaam::descriptor,       &granite::descriptor,    &granite_nar::descriptor,
    &medasr::descriptor,       &moss::descriptor,       &sortformer::descriptor,
    &granite5_ctc::descriptor, &ecapa_tdnn::descriptor, &silero_vad::descriptor,
};
// Adding or removing a family means changing this count as well.
static_assert(std::size(kRegistry) == 21);

#if QL_TEST_SEAMS
// The built-in families, then the extra ones.
std::vector<const ArchDescriptor*>& active_list() {
  // Built on the first call and kept for the life of the process; it holds pointers only, so the
  // descriptors must outlive their registration.
  static std::vector<const ArchDescriptor*> list(std::begin(kRegistry), std::end(kRegistry));
  return list;
}
#endif

}  // namespace

std::span<const ArchDescriptor* const> arch_registry() { return kRegistry; }

#if QL_TEST_SEAMS
// The span views the vector's storage. Registering another family may reallocate it, so take a new
// span afterwards instead of keeping an old one.
std::span<const ArchDescriptor* const> active_registry() { return active_list(); }

void register_extra_arch(const ArchDescriptor* descriptor) {
  if (descriptor != nullptr) active_list().push_back(descriptor);
}

// Extras sit behind the built-in entries, so cutting back to the table's size drops exactly those;
// the descriptors themselves are not freed.
void clear_extra_archs() { active_list().resize(std::size(kRegistry)); }
#else
std::span<const ArchDescriptor* const> active_registry() { return kRegistry; }
#endif

const ArchDescriptor* find_arch_in(std::span<const ArchDescriptor* const> registry, const char* name) {
  if (name == nullptr) return nullptr;
  for (const ArchDescriptor* d : registry) {
    // Null entries and entries without a name are skipped. The comparison is exact, including
    // case.
    if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0) return d;
  }
  return nullptr;
}

const ArchDescriptor* find_arch(const char* name) { return find_arch_in(active_registry(), name); }

orlay_status check_model_roles(orlay_model& model) {
  const ArchDescriptor* d = model.descriptor;
  // Without a descriptor there is nothing to check against; this refusal alone writes no log line.
  if (d == nullptr) return ORLAY_ERR_NOT_IMPLEMENTED;
  // Both hooks are needed: one creates the session and the other runs it.
  const bool asr_hooks = d->init_context != nullptr && d->run != nullptr;
  const char* reason = nullptr;
  // Only ASR is inferred. A family that offers just a diarize, langid or vad table must set its
  // role bit itself, or it is refused here.
  if (model.roles == 0) {
    if (asr_hooks) {
      model.roles = ORLAY_ROLE_ASR;
      return ORLAY_OK;
    }
    reason = "serves no role";
  } else if ((model.roles & ~kAllRoles) != 0) {
    // Tests run in order and the first failure gives the reason: a model claiming DIARIZE and VAD
    // with neither table is logged for DIARIZE only.
    reason = "sets an unknown role bit";
  } else if ((model.roles & ORLAY_ROLE_ASR) != 0 && !asr_hooks) {
    reason = "sets the ASR role without init_context / run hooks";
  } else if ((model.roles & ORLAY_ROLE_DIARIZE) != 0 && d->diarize_ops == nullptr) {
    reason = "sets the DIARIZE role without a diarize ops table";
  } else if ((model.roles & ORLAY_ROLE_LANGID) != 0 && d->langid_ops == nullptr) {
    reason = "sets the LANGID role without a langid ops table";
  } else if ((model.roles & ORLAY_ROLE_VAD) != 0 && d->vad_ops == nullptr) {
    reason = "sets the VAD role without a vad ops table";
  }
  // Roles may be combined, and each claimed one has passed its test here. A model that claims only
  // VAD needs no ASR hooks.
  if (reason == nullptr) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "orlay_model_load_file: arch '%s' %s (roles 0x%x)",
             d->name != nullptr ? d->name : "(unknown)", reason, model.roles);
  return ORLAY_ERR_NOT_IMPLEMENTED;
}

bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag) {
  // A missing hook means that the family accepts no extension records, whatever the kind or tag.
  if (model == nullptr || model->descriptor == nullptr || model->descriptor->ext_supported == nullptr) return false;
  return model->descriptor->ext_supported(model, kind, tag);
}

}  // namespace orlay
