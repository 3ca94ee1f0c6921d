#pragma once
// Test builds only: a stand-in for the pages, so that a test driving the
// whole program can call commands and see events without a web view. When
// QUILLORA_TEST_PAGE_TAP names a Unix socket the test listens on, the program
// connects to it at start-up, takes one JSON line per call
//   {"id": <n>, "window": "main", "cmd": "<command>", "args": {...}}
// and answers {"id": <n>, "ok": <bool>, "value": <answer>}; every event sent
// to a window is copied there as {"event": .., "window": .., "payload": ..}.
// A build without the test seams (QL_TEST_SEAMS off) compiles all of it out and never
// reads the variable.

#include <memory>
#include <string_view>

#include "ipc/command_dispatch.h"
#include "shell/shell.h"

namespace quillora::ipc {

class PageTap;

// The connected tap, or null (release build, variable unset, nobody listening).
// Calls reach dispatch on the shell's event-loop thread, as the pages' do.
std::shared_ptr<PageTap> connect_page_tap_from_environment(shell::Shell& shell, CommandDispatch& dispatch);

// Copies an event to the connected tap; nothing without one.
void tap_event(std::string_view label, std::string_view name, std::string_view payload_json);

}  // namespace quillora::ipc
