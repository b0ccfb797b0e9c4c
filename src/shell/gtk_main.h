// Hands work to the GTK main thread, which owns every window, web view and menu object.
#pragma once

#include <functional>

namespace zul::shell {

// Marks the calling thread as the GTK main thread (call once, before the loop runs).
void mark_gtk_main_thread();
bool on_gtk_main_thread();
// Runs f on the main thread at its next idle moment.
void post_to_gtk_main(std::function<void()> f);
// Runs f on the main thread and waits for it (at once when already there).
void run_on_gtk_main(const std::function<void()>& f);

}  // namespace zul::shell
