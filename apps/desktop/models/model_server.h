#pragma once
// The built-in model server settings: the base address and the public key
// that signs the manifest. Tests pass their own.

#include <optional>
#include <string>

namespace quillora::models {

struct ModelServer {
  std::string base;             // https, ends in "/models/quillora", no slash at the end
  std::string public_key_text;  // the Base64 key line of a minisign public key
};

ModelServer built_in_model_server();

// Builds with the test seams only: the server, key and CA a test names in the environment
// (QUILLORA_TEST_MODEL_BASE, QUILLORA_TEST_MODEL_KEY, QUILLORA_TEST_CA_FILE).
// Any other build never reads them and answers none.
struct TestModelServer {
  ModelServer server;
  std::string ca_file;
};
std::optional<TestModelServer> test_model_server_from_environment();

// A server and a key are both given: without either no manifest can be
// fetched and trusted, so the build offers no downloads.
bool model_server_configured(const ModelServer& server);

// True for an https base address without a slash at the end.
bool model_base_is_valid(const std::string& base);

}  // namespace quillora::models
