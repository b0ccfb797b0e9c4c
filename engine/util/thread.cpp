/*
 * Names, starts and joins threads; a spawned thread names itself before running its body.
 */
#include "engine/util/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace wexo {

void set_current_thread_name(const std::string& name) {
  // pthread_setname_np refuses a name longer than 15 bytes instead of cutting it, so a 20-byte
  // name would not be set.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

void join_or_detach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

Status spawn_named(const std::string& name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
    // Destroying a std::thread that is still joinable terminates the process.
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(Error::other(e.what()));
  }
}

}  // namespace wexo
