#include "src/shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <boost/asio/steady_timer.hpp>

#include "config/app_config.h"
#include "src/app/window.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/shell/assets.h"
#include "src/shell/gtk_main.h"
#include "src/shell/tray_text.h"

namespace zul::shell {
namespace {

constexpr auto kTrayRefreshInterval = std::chrono::seconds(2);

// Lives as long as the process: the tray is never rebuilt, only its texts change.
struct Tray {
  AppHandlePtr app;
  AppState state;
  AppIndicator* indicator = nullptr;
  GtkWidget* status_item = nullptr;
  GtkWidget* ip_item = nullptr;
  boost::asio::steady_timer timer{Runtime::get().io()};
};

auto logger() {
  return log::target(log::kRoot);
}

// Texts are computed from a copy of the runtime record, whose lock is released before any
// menu call; the labels are set on the main thread.
void refresh_tray_items(Tray& tray) {
  auto snapshot = tray.state.runtime_state.snapshot();
  post_to_gtk_main([&tray, status = tray_status_text(snapshot), ip = tray_ip_text(snapshot)] {
    gtk_menu_item_set_label(GTK_MENU_ITEM(tray.status_item), status.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(tray.ip_item), ip.c_str());
  });
}

void tray_status_loop(Tray& tray) {
  if (tray.state.exit_flag->load()) return;
  refresh_tray_items(tray);
  tray.timer.expires_after(kTrayRefreshInterval);
  tray.timer.async_wait([&tray](const boost::system::error_code& ec) {
    if (!ec) tray_status_loop(tray);
  });
}

void on_open(GtkMenuItem*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (auto e = show_main_window(tray->app)) logger()->warn("{}", *e);
}

void on_quit(GtkMenuItem*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  tray->state.spawn_exit(tray->app, tray->state);
}

// Opening the menu refreshes the lines at once. The indicator's menu is drawn by the panel from
// the copy exported over D-Bus, so the GtkMenu itself is never shown: the panel's AboutToShow
// call on the exported root is the hook, and the GtkMenu's "show" covers a local fallback.
void on_menu_shown(GtkWidget*, gpointer data) {
  refresh_tray_items(*static_cast<Tray*>(data));
}

gboolean on_root_about_to_show(DbusmenuMenuitem*, gpointer data) {
  logger()->info("托盘菜单打开，刷新信息行");
  refresh_tray_items(*static_cast<Tray*>(data));
  return FALSE;
}

// The exported root can be replaced when the indicator re-reads the menu; follow it.
void hook_exported_root(DbusmenuServer* server, Tray* tray) {
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  if (!root) return;
  if (!g_object_get_data(G_OBJECT(root), "zul-tray-hook")) {
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(on_root_about_to_show), tray);
    g_object_set_data(G_OBJECT(root), "zul-tray-hook", tray);
  }
  g_object_unref(root);
}

void on_root_changed(GObject* server, GParamSpec*, gpointer data) {
  hook_exported_root(DBUSMENU_SERVER(server), static_cast<Tray*>(data));
}

void hook_menu_open(Tray& tray) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(tray.indicator), "dbus-menu-server")) {
    logger()->warn("托盘菜单无法在打开时刷新：指示器未提供菜单服务");
    return;
  }
  DbusmenuServer* server = nullptr;
  g_object_get(tray.indicator, "dbus-menu-server", &server, nullptr);
  if (!server) {
    logger()->warn("托盘菜单无法在打开时刷新：指示器未提供菜单服务");
    return;
  }
  hook_exported_root(server, &tray);
  g_signal_connect(server, "notify::" DBUSMENU_SERVER_PROP_ROOT_NODE, G_CALLBACK(on_root_changed),
                   &tray);
  g_object_unref(server);
}

// The indicator takes its icon from a file: the default window icon, written as PNG.
std::optional<std::string> write_icon_file() {
  auto rgba = default_window_icon_rgba();
  int size = config::kDefaultIconSize;
  auto dir = app_data_dir();
  if (!dir || rgba.size() != static_cast<std::size_t>(size * size * 4)) return std::nullopt;
  auto runtime = *dir / "runtime";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  auto path = (runtime / "tray-icon.png").string();
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pix =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  bool ok = pix && gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
  if (pix) g_object_unref(pix);
  if (!ok) return std::nullopt;
  return path;
}

GtkWidget* add_item(GtkWidget* menu, const char* id, const std::string& text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_name(item, id);
  gtk_widget_set_sensitive(item, enabled);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

Status build_tray(const AppHandlePtr& app, const AppState& state) {
  auto* tray = new Tray{app, state};  // kept for the life of the process
  auto snapshot = state.runtime_state.snapshot();

  GtkWidget* menu = gtk_menu_new();
  tray->status_item = add_item(menu, kTrayStatusItem, tray_status_text(snapshot), false);
  tray->ip_item = add_item(menu, kTrayIpItem, tray_ip_text(snapshot), false);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* open = add_item(menu, kTrayOpenItem, kTrayOpenText, true);
  GtkWidget* quit = add_item(menu, kTrayQuitItem, kTrayQuitText, true);
  g_signal_connect(open, "activate", G_CALLBACK(on_open), tray);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), tray);
  g_signal_connect(menu, "show", G_CALLBACK(on_menu_shown), tray);
  gtk_widget_show_all(menu);

  // The installed icon by the name the window and the desktop entry use; else the built-in
  // one, written as a file.
  std::optional<std::string> icon = std::string(config::kIconName);
  if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon->c_str())) {
    icon = write_icon_file();
  }
  if (!icon) logger()->warn("未找到应用图标，托盘图标可能无法正常显示。");
  tray->indicator = app_indicator_new(kTrayId, icon ? icon->c_str() : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return fail("无法创建托盘图标");
  app_indicator_set_title(tray->indicator, std::string(config::kProductName).c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  // A middle click on the icon opens the main window, as a double click would elsewhere.
  app_indicator_set_secondary_activate_target(tray->indicator, open);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  hook_menu_open(*tray);

  tray_status_loop(*tray);
  return {};
}

}  // namespace zul::shell
