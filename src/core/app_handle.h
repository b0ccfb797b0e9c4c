// What the client asks of its desktop shell: events to the page, desktop notifications, the
// main window and the exit. The desktop (GTK/WebKitGTK) and browser transports implement it; a
// headless handle serves runs without a transport and tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/error.h"

namespace zul {

using Json = nlohmann::ordered_json;

// The window labelled "main".
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

// A peer's nudge or private message, ready to show: the sender's address as the notification
// service saw it, and the texts with the sender named (src/peers/http_server.cpp).
struct PeerNotice {
  std::string kind;  // "tap" or "message"
  std::string source;
  std::string title;
  std::string body;
  bool cut = false;  // the text was longer than the kept length
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with its payload to every page.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  // Shows one desktop notification.
  virtual Status show_notification(const std::string& title, const std::string& body) = 0;
  // Shows a peer's nudge or private message. A transport whose desktop cannot show it may hand
  // it to its pages instead, so that the sender's words are not lost.
  virtual Status show_peer_notification(const PeerNotice& notice) {
    return show_notification(notice.title, notice.body);
  }
  // The main window, or null when there is none.
  virtual std::shared_ptr<MainWindow> main_window() = 0;
  // Ends the event loop; the process then exits with the code.
  virtual void exit(int code) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace zul
