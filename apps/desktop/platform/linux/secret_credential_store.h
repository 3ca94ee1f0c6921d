#pragma once
// The credential store over the Secret Service (libsecret). Entries are
// items with the attributes {service = application identifier, account =
// entry name}. Without a session bus every operation answers
// noStorageAccess at once; a bus that does not answer is given up on after
// a bounded wait. Nothing ever falls back to a file.

#include <chrono>
#include <memory>
#include <string>

#include "account/credential_store.h"

namespace quillora::platform {

std::unique_ptr<account::CredentialStore> make_secret_credential_store(
    std::string service, std::chrono::milliseconds call_limit = std::chrono::seconds(20));

}  // namespace quillora::platform
