// Desktop notifications through libnotify. libnotify and GLib objects are not safe to create from
// many threads at once (a burst of peers' nudges, each handled on its own runtime worker, crashed
// the client inside libnotify), so every notification is shown from one thread, in the order
// asked, from a bounded queue: a flood drops what does not fit, with one log line per burst.
// When no notification service answers, only the fact is logged, never the texts (peers'
// private messages); a notification posted with an `unshown` hand-over goes there instead of
// being lost.
#pragma once

#include <optional>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "src/core/error.h"

namespace zul::shell {

class NotificationQueue {
 public:
  using Show = std::function<Status(const std::string& title, const std::string& body)>;
  // Takes a notification that could not be shown; called on the notification thread.
  using Unshown = std::function<void(const std::string& title, const std::string& body)>;

  explicit NotificationQueue(Show show, std::size_t max_pending = 16);
  ~NotificationQueue();
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Queues one notification; false when the queue is full and it was dropped.
  bool post(std::string title, std::string body, Unshown unshown = {});
  // Waits until every queued notification has been shown (tests).
  void wait_idle();
  std::size_t dropped() const;

 private:
  void run();

  Show show_;
  const std::size_t max_pending_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  struct Item {
    std::string title;
    std::string body;
    Unshown unshown;
  };
  std::deque<Item> pending_;
  bool busy_ = false;
  bool stop_ = false;
  bool dropping_ = false;  // a drop was logged and nothing has been queued since
  std::size_t dropped_ = 0;
  std::thread thread_;
};

// Queues the notification on the process's notification thread; a dropped one (a flood) is
// counted and logged there, so the caller is not told of each. One that the desktop cannot show
// goes to `unshown`, when given.
Status show_desktop_notification(const std::string& title, const std::string& body,
                                 NotificationQueue::Unshown unshown = {});

// A program run with a file capability (AT_SECURE) finds the session bus only at
// $XDG_RUNTIME_DIR/bus: GLib then ignores DBUS_SESSION_BUS_ADDRESS. The one line that says why
// the tray and the desktop notifications are missing when no bus is there, or nullopt.
std::optional<std::string> secure_session_bus_gap(
    bool secure, const char* runtime_dir, const std::function<bool(const std::string&)>& exists);
// Logs that line for this process, once, at start-up.
void note_secure_session_bus();

// The text as the notification server's body markup shows it literally: &, < and > escaped.
std::string plain_notification_text(std::string_view text);

}  // namespace zul::shell
