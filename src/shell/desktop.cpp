/*
 * Shows the embedded page in a WebKit view inside a GTK window and carries messages between that
 * page and the Bridge. A page message arrives as a script message and goes to Bridge::handle;
 * replies and events come back through deliver_to_page, posted to the GTK main thread because that
 * thread alone may touch the widgets. create() registers the page's URI scheme before
 * create_window() loads from it. Until attach() has made the bridge, page messages are dropped,
 * and until set_state() has run, the close button simply closes the window.
 */
#include "src/shell/desktop.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_config.h"
#include "src/app/window.h"
#include "src/core/log.h"
#include "src/shell/assets.h"
#include "src/shell/close_behavior.h"
#include "src/shell/gtk_main.h"
#include "src/shell/notifier.h"
#include "src/shell/page_script.h"

namespace zul::shell {
namespace {

auto logger() {
  return log::target("zul_client_lib::shell");
}

// The window "main" as the core sees it; every call is carried out on the main thread.
class GtkMainWindow final : public MainWindow {
 public:
  // Main thread only.
  explicit GtkMainWindow(GtkWidget* window) : slot_(std::make_shared<GtkWidget*>(window)) {
    // The address handed to GObject lies in the shared heap cell and not in this object, so it
    // stays valid while a copy of slot_ exists.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(slot_.get()));
  }
  ~GtkMainWindow() override {
    // The handle may be dropped on another thread, so the removal is posted. The lambda's copy of
    // slot_ keeps the cell alive until then; a null cell means the window is already gone and
    // there is nothing to remove.
    post_to_gtk_main([slot = slot_] {
      if (*slot)
        g_object_remove_weak_pointer(G_OBJECT(*slot), reinterpret_cast<gpointer*>(slot.get()));
    });
  }
  Status show() override {
    return on_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide() override {
    return on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Status unminimize() override { return on_window(gtk_window_deiconify); }
  Status set_focus() override { return on_window(gtk_window_present); }

 private:
  template <class F>
  Status on_window(F f) {
    // The lambda captures alive and f by reference, so run_on_gtk_main must have finished it
    // before returning. alive stays false when the window is gone, and the caller gets a failure
    // in place of a call on a dead widget.
    bool alive = false;
    run_on_gtk_main([&] {
      if (!*slot_) return;
      alive = true;
      f(GTK_WINDOW(*slot_));
    });
    if (!alive) return fail("窗口已关闭");
    return {};
  }
  // GTK clears the pointed-to value when the window is destroyed; the slot outlives this
  // handle until the main thread has dropped the weak reference.
  std::shared_ptr<GtkWidget*> slot_;
};

// Serves zul://localhost/<path> from the embedded assets.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) {
    // Each path has to finish the request, or the page's load would hang. The error is not taken
    // over by the finishing call, so it is freed here.
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(embedded_assets(), path ? path : "/");
  auto body = asset ? read_asset(*asset) : Result<std::string>(fail("not found"));
  // A missing asset and one that cannot be read end the same way. Past this check asset is not
  // null, since a null one has made body a failure; the content type below relies on that.
  if (!body) {
    logger()->warn("页面资源不可用 {}：{}", path ? path : "/", body.error().chain());
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize size = body->size();
  // g_bytes_new copies the body, so the stream does not depend on this function's local string.
  // The unrefs at the end drop only the references held here; WebKit keeps its own for as long as
  // it reads.
  GBytes* bytes = g_bytes_new(body->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(mime_type_for(asset->path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// TRUE tells WebKit that the decision was made here, FALSE leaves it to the default handling. New
// windows are refused whatever their address, navigations are refused unless they stay on the
// app's origin, and other decisions, such as those on responses, go to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !is_app_uri(uri)) {
      logger()->warn("已拒绝离开应用页面的导航：{}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // The signal carries a plain pointer without a reference, so the DesktopApp must outlive the
  // view and window it was connected to.
  auto* app = static_cast<DesktopApp*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    logger()->warn("忽略不是文本的页面消息");
    return;
  }
  // jsc_value_to_string returns memory the caller owns; it is copied into the string and then
  // released with g_free.
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  app->on_page_message(std::move(message));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE stops GTK from destroying the window, FALSE lets the default handler destroy it, which
  // leads to on_destroy.
  return static_cast<DesktopApp*>(data)->on_close_request() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<DesktopApp*>(data)->on_window_destroyed();
}

// The window may not be maximised; a window manager that does it anyway is undone.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)
    gtk_window_unmaximize(GTK_WINDOW(widget));
  return FALSE;
}

// A crashed page process would leave the window blank for good: load the page again.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer) {
  logger()->warn("页面进程已结束（{}），正在重新加载", static_cast<int>(reason));
  webkit_web_view_reload(view);
  return FALSE;
}

// Returns a new reference that the caller must drop, or null when the data does not fit the size.
// The pixbuf is told its row length and reads size * size * 4 bytes: a size of 32 needs 4096 bytes
// in rows of 128, and shorter data would be read past its end.
GdkPixbuf* default_icon() {
  auto rgba = default_window_icon_rgba();
  int size = config::kDefaultIconSize;
  if (rgba.size() != static_cast<std::size_t>(size * size * 4)) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pix =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  return pix;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  if (!uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::shared_ptr<DesktopApp> DesktopApp::create() {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page is a secure context (module scripts, clipboard); CORS-enabled, so its
  // module scripts with the crossorigin attribute load from the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  // Registered on the default context, the same one create_window() gives the view; a view on
  // another context would not know the scheme.
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_scheme_request, nullptr, nullptr);
  // Several methods call shared_from_this(), which needs the object to be owned by a shared_ptr
  // from the start.
  return std::shared_ptr<DesktopApp>(new DesktopApp());
}

void DesktopApp::attach(Dispatcher& dispatcher) {
  // The handler holds a plain this because the bridge is a member: a shared pointer here would
  // make the app keep itself alive.
  bridge_ = std::make_unique<Bridge>(dispatcher, [this](std::string_view op, const Json& args) {
    return window_operation(op, args);
  });
}

void DesktopApp::set_state(const AppState& state) {
  state_ = state;
}

void DesktopApp::create_window() {
  const auto& cfg = config::kMainWindow;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(kContextMenuScript).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" must equal the name registered on the next line.
  g_signal_connect(content, "script-message-received::zul", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "zul");

  // The content manager and the context can be set only at construction, hence g_object_new with
  // properties. The view takes its own reference to the manager, so the local one is dropped
  // afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                       "web-context", webkit_web_context_get_default(), nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(cfg.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
  // GTK sizes a window that is not resizable from its content's request and not from the default
  // size, so the view asks for the same width and height.
  gtk_widget_set_size_request(GTK_WIDGET(view_), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), cfg.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window_), cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), cfg.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), cfg.focus);
  // The installed icon by its name, as the desktop entry and the tray name it; a client run
  // from its build folder has only the built-in one.
  const std::string icon_name(config::kIconName);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name.c_str())) {
    gtk_window_set_icon_name(GTK_WINDOW(window_), icon_name.c_str());
  } else if (GdkPixbuf* icon = default_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (!cfg.maximizable) {
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  }
  std::string url = std::string(kAppOrigin) + std::string(cfg.page);
  webkit_web_view_load_uri(view_, url.c_str());
  if (cfg.visible) {
    gtk_widget_show_all(window_);
    if (cfg.focus) gtk_window_present(GTK_WINDOW(window_));
  }
}

int DesktopApp::run() {
  // Blocks until the task posted by exit() quits the loop. That task stores the code before
  // quitting, so the value read next is the one given.
  gtk_main();
  return exit_code_;
}

// Main thread only. Text is dropped when there is no view, or when the page has not yet set up its
// receiver. A reply {"a":1} is passed as "{\"a\":1}", and invalid UTF-8 is replaced, where the
// default handler of dump would throw.
void DesktopApp::deliver_to_page(const std::string& text) {
  if (!view_) return;
  // The text travels as a JS string literal (JSON-escaped, ASCII only), never as code.
  std::string js = "window.__ZUL_BRIDGE__ && window.__ZUL_BRIDGE__.receive(" +
                   Json(text).dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void DesktopApp::on_page_message(std::string text) {
  // The reply may come later and from another thread, so send posts to the main thread. It holds a
  // weak reference: a pending reply does not keep the app alive and is dropped once the app is
  // gone.
  std::weak_ptr<DesktopApp> weak = shared_from_this();
  auto send = [weak](std::string reply) {
    post_to_gtk_main([weak, reply = std::move(reply)] {
      if (auto self = weak.lock()) self->deliver_to_page(reply);
    });
  };
  if (!bridge_) return;
  bridge_->handle(text, send);
}

void DesktopApp::handle_bridge_message(std::string text, Bridge::Send send) {
  // Replies go to the caller's send and not to this window's page. The task owns the text and a
  // strong reference to the app, so both last until it runs, and bridge_ is read on the main
  // thread.
  post_to_gtk_main([self = shared_from_this(), text = std::move(text), send = std::move(send)] {
    if (self->bridge_) self->bridge_->handle(text, send);
  });
}

std::optional<Reply> DesktopApp::window_operation(std::string_view op, const Json& args) {
  // The kept notices; links keep the window's own opener, so the page's opening is not offered.
  if (op == kPageNoticesOp || op == kPageDismissNoticeOp) {
    return page_operation(op, args, notices_,
                          [this](std::string_view e, const Json& p) { (void)emit(e, p); });
  }
  const auto& allowed = config::kAllowedWindowOperations;
  if (std::find(allowed.begin(), allowed.end(), op) == allowed.end()) return std::nullopt;
  // Being on the allowed list is not enough: an operation listed there but not carried out here
  // also gives nullopt, the same answer as for an unknown one.
  if (op != kMinimizeCommand) return std::nullopt;
  run_on_gtk_main([this] {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  });
  return Reply::resolve(nullptr);
}

// Returns true to keep the window, false to let GTK destroy it. It runs inside the delete-event
// handler, so on the main thread.
bool DesktopApp::on_close_request() {
  if (!state_) return false;
  auto action = decide_close(state_->exit_flag->load(), state_->settings);
  switch (action) {
    case CloseAction::Close:
      return false;
    case CloseAction::Exit:
      // The window stays for now; the close is refused while the exit that was started goes on.
      state_->spawn_exit(shared_from_this(), *state_);
      return true;
    case CloseAction::HideToTray:
    case CloseAction::HideToTraySilent: {
      // A handle for this one call; its constructor's main thread rule is met here.
      // hide_window_to_tray gives back an error text on failure, which is logged, and the close is
      // refused all the same.
      GtkMainWindow window(window_);
      if (auto e =
              hide_window_to_tray(shared_from_this(), window, action == CloseAction::HideToTray)) {
        log::target(log::kRoot)->warn("{}", *e);
      }
      return true;
    }
  }
  return true;
}

void DesktopApp::on_window_destroyed() {
  // Tasks already posted may still run after this, and the null pointers make them skip the
  // destroyed widgets. The main loop goes on, since exit() is what ends it.
  window_ = nullptr;
  view_ = nullptr;
}

Status DesktopApp::emit(std::string_view event, const Json& payload) {
  // The text is built before posting, so the payload need not outlive this call. The success
  // returned means the event was queued, not that the page received it.
  std::string text = event_text(event, payload);
  std::weak_ptr<DesktopApp> weak = shared_from_this();
  post_to_gtk_main([weak, text = std::move(text)] {
    if (auto self = weak.lock()) self->deliver_to_page(text);
  });
  return {};
}

Status DesktopApp::show_notification(const std::string& title, const std::string& body) {
  return show_desktop_notification(title, body);
}

Status DesktopApp::show_peer_notification(const PeerNotice& notice) {
  std::weak_ptr<DesktopApp> weak = shared_from_this();
  // The callback can run after this call returns, so it holds its own copy of the notice and a
  // weak reference to the app. It stores the notice in notices_ and sends what keep() returns to
  // the page as the event's payload.
  return show_desktop_notification(
      notice.title, notice.body, [weak, notice](const std::string&, const std::string&) {
        if (auto self = weak.lock())
          (void)self->emit(kPageNoticeEvent, self->notices_.keep(notice));
      });
}

// window_ belongs to the main thread, so it is read there. The window can be destroyed between the
// two trips, hence the second check before the handle is made; the result is null in either case.
std::shared_ptr<MainWindow> DesktopApp::main_window() {
  GtkWidget* window = nullptr;
  run_on_gtk_main([&] { window = window_; });
  if (!window) return nullptr;
  std::shared_ptr<MainWindow> out;
  run_on_gtk_main([&] {
    if (window_) out = std::make_shared<GtkMainWindow>(window_);
  });
  return out;
}

void DesktopApp::exit(int code) {
  // The strong reference keeps the app alive until the task has run, whichever thread called.
  post_to_gtk_main([self = shared_from_this(), code] {
    self->exit_code_ = code;
    gtk_main_quit();
  });
}

}  // namespace zul::shell
