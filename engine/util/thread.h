// Named, detached engine threads.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "engine/util/error.h"

namespace wexo {

// Starts a detached thread with the given name (at most 15 bytes are kept by the system).
// Fails when the system refuses a new thread.
Status spawn_named(const std::string& name, std::function<void()> body);

// Joins `t`; from `t` itself (the last owner of its handle let go there) it is detached instead,
// since a thread cannot wait for itself.
void join_or_detach(std::thread& t);

// Names the calling thread.
void set_current_thread_name(const std::string& name);
// The calling thread's name, or "" when it cannot be read.
std::string current_thread_name();

}  // namespace wexo
