// Named, detached engine threads.
#pragma once

#include <functional>
#include <string>

#include "engine/util/error.h"

namespace wexo {

// Starts a detached thread with the given name (at most 15 bytes are kept by the system).
// Fails when the system refuses a new thread.
Status spawn_named(const std::string& name, std::function<void()> body);

// Names the calling thread.
void set_current_thread_name(const std::string& name);
// The calling thread's name, or "" when it cannot be read.
std::string current_thread_name();

}  // namespace wexo
