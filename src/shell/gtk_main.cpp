/*
 * Work crosses to the GTK thread as heap-allocated closures on one-shot GLib idle sources; the
 * thread id stored at start-up tells whether a caller is already there.
 */
#include "src/shell/gtk_main.h"

#include <future>
#include <memory>
#include <thread>

#include <glib.h>

namespace zul::shell {
namespace {

std::thread::id g_main_id;

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  (*f)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_gtk_main_thread() {
  g_main_id = std::this_thread::get_id();
}

bool on_gtk_main_thread() {
  return std::this_thread::get_id() == g_main_id;
}

void post_to_gtk_main(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(f)), nullptr);
}

void run_on_gtk_main(const std::function<void()>& f) {
  // Posting and then waiting here would deadlock, as the loop could not turn to run f.
  if (on_gtk_main_thread()) {
    f();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // Capturing f by reference holds because this caller stays blocked until set_value.
  post_to_gtk_main([&f, done] {
    f();
    done->set_value();
  });
  fut.wait();
}

}  // namespace zul::shell
