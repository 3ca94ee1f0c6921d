// Owns a client whose service is running, then waits to be killed: lets a test
// check that the service does not outlive its owner.
// Arguments: the service executable, the models folder.
#include <unistd.h>

#include <cstdio>

#include "local/sidecar_client.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace quillora::sidecar;
  ClientOptions options;
  options.heartbeat = false;
  auto client = SidecarClient::create(std::filesystem::path(argv[1]), argv[2], nullptr, options);
  // The models folder is empty: the service starts and stays up without a tier.
  const LocalResult<Device> r = ensure_tier(*client, LocalTier::English);
  std::printf("%s\n", !r.ok() && r.error == LocalError::ModelMissing ? "started" : "failed");
  std::fflush(stdout);
  for (;;) ::pause();
}
