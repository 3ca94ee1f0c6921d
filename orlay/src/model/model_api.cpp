// Model-level C entry points.
#include <algorithm>
#include <cstring>

#include "backend/devices.h"
#include "core/boundary.h"
#include "core/records.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "model/model_loader.h"
#include "model/registry.h"

using namespace orlay;

extern "C" {

orlay_status orlay_model_load_file(const char* path, const orlay_model_params* params, orlay_model** out) {
  // load_model frees a refused model itself, but an exception skips that cleanup, hence the second
  // check below.
  const orlay_status status = run_boundary("orlay_model_load_file", [&] { return load_model(path, params, out, active_registry()); });
  // A throw may have left a half-made model behind.
  if (status != ORLAY_OK && out != nullptr && *out != nullptr) {
    orlay_model_free(*out);
    *out = nullptr;
  }
  return status;
}

void orlay_model_free(orlay_model* model) {
  if (model == nullptr) return;
  // The destructor is virtual, so deleting through the base type also destroys the family's own
  // part.
  run_teardown_boundary("orlay_model_free", [model] { delete model; });
}

const char* orlay_model_backend(const orlay_model* model) {
  // The string belongs to the model and must not be used after orlay_model_free.
  return model != nullptr ? model->backend_name.c_str() : "";
}

bool orlay_model_supports(const orlay_model* model, unsigned int bit) {
  // Shifting a 64-bit value by 64 or more is undefined, so larger bit numbers answer false.
  if (model == nullptr || bit > 63) return false;
  return (model->features >> bit) & 1u;
}

orlay_status orlay_model_get_capabilities(const orlay_model* model, orlay_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Size and role are both checked before the write, so a refused call leaves the caller's record
  // untouched.
  if (record_size(caps) < kCapabilitiesMin) return ORLAY_ERR_BAD_STRUCT_SIZE;
  if ((model->roles & ORLAY_ROLE_ASR) == 0) return ORLAY_ERR_ROLE_NOT_SERVED;
  write_record(caps, model->caps);
  return ORLAY_OK;
}

}  // extern "C"
