// The desktop transport's start: GTK, the window, the tray and the setup, until the GTK loop
// ends. Built into a module of its own (quorvane-desktop.so) that the executable opens only when
// it shows a window, so a client with the browser transport never loads WebKitGTK and its
// libraries.
#include <iostream>
#include <thread>

#include <gtk/gtk.h>

#include "config/app_config.h"
#include "src/app/command_table.h"
#include "src/app/setup.h"
#include "src/core/log.h"
#include "src/shell/desktop.h"
#include "src/shell/gtk_main.h"
#include "src/shell/notifier.h"
#include "src/shell/run_parts.h"
#include "src/shell/tray.h"

namespace zul::shell {
namespace {

int run_desktop(InstanceServer* instance) {
  mark_gtk_main_thread();
  // The window's class (both halves of WM_CLASS; the Wayland app id is the program name) is the
  // application id, which names the desktop entry and its icon, so menus and docks match them.
  g_set_prgname(std::string(config::kIdentifier).c_str());
  gdk_set_program_class(std::string(config::kIdentifier).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());
  auto app = DesktopApp::create();
  Dispatcher dispatcher(app);
  app->attach(dispatcher);
  app->create_window();
  ShellHooks hooks;
  hooks.manage = [&](const AppState& s) {
    dispatcher.manage(s);
    app->set_state(s);
  };
  hooks.build_tray = [&](const AppState& s) { return build_tray(app, s); };
  auto state = setup_app(app, hooks);
  if (!state) {
    std::cerr << "Tovel 应用运行失败: " << state.error().chain() << "\n";
    return 1;
  }
  note_secure_session_bus();
  if (instance) {
    instance->serve(instance_handler(
        app,
        [app](std::string line, Bridge::Send send) {
          app->handle_bridge_message(std::move(line), std::move(send));
        },
        ""));
  }
  watch_exit_signals(app, *state);
  int code = app->run();
  // Replies written to the instance socket (a scripted app_exit) are already in flight.
  std::this_thread::sleep_for(kReplyGrace);
  return code;
}

}  // namespace
}  // namespace zul::shell

extern "C" __attribute__((visibility("default"))) int zul_desktop_main(
    zul::shell::InstanceServer* instance) {
  if (!gtk_init_check(nullptr, nullptr)) return zul::shell::kDesktopUnavailable;
  return zul::shell::run_desktop(instance);
}
