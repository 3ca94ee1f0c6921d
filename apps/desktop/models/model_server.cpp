/*
 * Supplies the model server's address and key, either built in or named by a test, and checks
 * whether they can be used.
 */
#include "models/model_server.h"

#include <cstdlib>

namespace quillora::models {

ModelServer built_in_model_server() { return ModelServer{QL_MODEL_BASE_URL, QL_MODEL_PUBKEY}; }

std::optional<TestModelServer> test_model_server_from_environment() {
#if QL_TEST_SEAMS
  const char* base = std::getenv("QUILLORA_TEST_MODEL_BASE");
  const char* key = std::getenv("QUILLORA_TEST_MODEL_KEY");
  const char* ca = std::getenv("QUILLORA_TEST_CA_FILE");
  if (!base || !key || !*base || !*key) return std::nullopt;
  return TestModelServer{ModelServer{base, key}, ca ? ca : ""};
#else
  return std::nullopt;
#endif
}

bool model_server_configured(const ModelServer& server) {
  return !server.base.empty() && !server.public_key_text.empty();
}

bool model_base_is_valid(const std::string& base) {
  return base.starts_with("https://") && base.size() > 8 && !base.ends_with("/");
}

}  // namespace quillora::models
