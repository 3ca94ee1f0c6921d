#pragma once
// The built-in model server settings: the base address and the public key
// that signs the manifest. Tests pass their own.

#include <string>

namespace quillora::models {

struct ModelServer {
  std::string base;             // https, ends in "/models/quillora", no slash at the end
  std::string public_key_text;  // the Base64 key line of a minisign public key
};

ModelServer built_in_model_server();

// True for an https base address without a slash at the end.
bool model_base_is_valid(const std::string& base);

}  // namespace quillora::models
