/*
 * Plain structs joined in one variant, so requests of different kinds share a single channel and
 * reach the worker in the order they were posted. Each message owns its strings and samples and
 * does not depend on the request line it came from.
 */
#pragma once
// What the main loop posts to the decode worker.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/wire_types.h"
#include "runtime/channel.h"

namespace ql::local {

struct LoadMessage {
  uint64_t id;
  LocalTier tier;
  std::string model_path;
  // Empty for local-lite, even if the request names such a file.
  std::optional<std::string> lid_path;
  uint32_t threads;  // 1 to 64
};
struct UnloadMessage {
  uint64_t id;
  LocalTier tier;
};
struct TranscribeFileMessage {
  uint64_t id;
  std::string take_id;
  LocalTier tier;
  std::string path;
  std::optional<std::string> lang;
};
struct StreamBeginMessage {
  uint64_t id;
  std::string take_id;
  LocalTier tier;
  std::optional<std::string> lang;
};
struct AudioMessage {
  std::string take_id;
  uint64_t seq;
  std::vector<int16_t> samples;
};
struct StreamEndMessage {
  std::string take_id;
};
// Posted for an active stream, behind its StreamBeginMessage.
struct CancelMessage {
  std::string take_id;
};

using WorkerMessage = std::variant<LoadMessage, UnloadMessage, TranscribeFileMessage, StreamBeginMessage,
                                   AudioMessage, StreamEndMessage, CancelMessage>;
using WorkerSender = ql::rt::Sender<WorkerMessage>;
using WorkerReceiver = ql::rt::Receiver<WorkerMessage>;

}  // namespace ql::local
