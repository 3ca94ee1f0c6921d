#pragma once
// The capacities of the engine's channels. Every request that expects an
// answer makes its own reply channel of capacity 1.

#include <chrono>
#include <cstddef>

namespace ql::engine {

inline constexpr size_t kCommandsCapacity = 256;          // EngineCommand → dispatcher
inline constexpr size_t kEventsCapacity = 1024;           // EngineEvent → the program
inline constexpr size_t kHookEventsCapacity = 1024;       // HookEvent → dispatcher
inline constexpr size_t kRecorderCommandsCapacity = 32;   // RecorderCommand → recorder
inline constexpr size_t kReplyCapacity = 1;               // every reply channel
inline constexpr size_t kAudioBlocksCapacity = 512;       // AudioBlock, one channel per opened device
inline constexpr size_t kAudioTapCapacity = 256;          // TapMessage, made by the consumer
inline constexpr size_t kInsertRequestsCapacity = 16;     // InsertRequest → insert queue
inline constexpr size_t kDispatcherBacklogLimit = 4096;   // reliable events waiting in the dispatcher

// Deadlines of requests inside the engine.
inline constexpr std::chrono::seconds kHookReadyWait{5};
inline constexpr std::chrono::seconds kRecorderReplyWait{8};
inline constexpr std::chrono::seconds kRecorderSendWait{1};
inline constexpr std::chrono::seconds kInsertWait{60};

}  // namespace ql::engine
