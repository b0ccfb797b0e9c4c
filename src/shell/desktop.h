// The desktop transport: a GTK window hosting a WebKitGTK web view that shows the embedded page
// from the "zul" scheme, talks to it through the "zul" script-message handler and pushes replies
// and events into it. Everything GTK runs on the main thread; the methods of the handle may be
// called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/app/command_table.h"
#include "src/core/app_handle.h"
#include "src/shell/bridge.h"
#include "src/shell/page_notices.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace zul::shell {

inline constexpr const char* kAppScheme = "zul";
inline constexpr const char* kAppOrigin = "zul://localhost";

// Whether a web-view address belongs to the app's own pages (navigation elsewhere is refused).
bool is_app_uri(std::string_view uri);

class DesktopApp final : public AppHandle, public std::enable_shared_from_this<DesktopApp> {
 public:
  // Registers the scheme with the web context; call once on the main thread after gtk_init.
  static std::shared_ptr<DesktopApp> create();

  // Builds window "main" and starts loading the page (main thread).
  void create_window();
  // The dispatch the page's calls go to, and the managed state for the close button.
  void attach(Dispatcher& dispatcher);
  void set_state(const AppState& state);
  // Handles one bridge message that did not come from the page (the instance socket).
  void handle_bridge_message(std::string text, Bridge::Send send);
  // Runs the GTK loop until exit(); returns the exit code.
  int run();

  Status emit(std::string_view event, const Json& payload) override;
  Status show_notification(const std::string& title, const std::string& body) override;
  // What the desktop cannot show is kept for the window's page, as in the browser transport.
  Status show_peer_notification(const PeerNotice& notice) override;
  std::shared_ptr<MainWindow> main_window() override;
  void exit(int code) override;

  // Page-facing helpers used by the GTK callbacks.
  void deliver_to_page(const std::string& text);
  void on_page_message(std::string text);
  bool on_close_request();
  void on_window_destroyed();
  std::optional<Reply> window_operation(std::string_view op, const Json& args);

 private:
  DesktopApp() = default;

  GtkWidget* window_ = nullptr;  // main thread only
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::optional<AppState> state_;  // set once by the setup hook, before the loop runs
  PageNotices notices_;
  int exit_code_ = 0;
};

}  // namespace zul::shell
