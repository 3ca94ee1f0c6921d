#pragma once
// The input hook's configuration made from the key bindings.

#include "bindings/bindings_file.h"
#include "records/engine_records.h"

namespace quillora::bindings {

// The four texts (empty when unset), enabled always, the given paused flag and
// mouseExtraModifiers. Pure; the caller holds whatever guards the record.
ql::engine::HookConfig hook_config_from_bindings(const Bindings& bindings, bool paused);

}  // namespace quillora::bindings
