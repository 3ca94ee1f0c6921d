#include "models/model_server.h"

namespace quillora::models {

ModelServer built_in_model_server() { return ModelServer{QL_MODEL_BASE_URL, QL_MODEL_PUBKEY}; }

bool model_base_is_valid(const std::string& base) {
  return base.starts_with("https://") && base.size() > 8 && !base.ends_with("/");
}

}  // namespace quillora::models
