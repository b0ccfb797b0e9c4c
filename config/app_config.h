// The application's compiled-in configuration: identity, the one window, what the page may ask
// of the shell, and the icons. Nothing here is read from disk or changes while the client runs.
#pragma once

#include <array>
#include <string_view>

namespace zul::config {

// Identity.
inline constexpr std::string_view kProductName = "Quorvane";
// The version is set once, by the build (the CMake option ZUL_VERSION, "0.4.7-beta"), and
// defined in config/version.cpp alone.
extern const char kVersionText[];
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "com.brimvale.quorvane-desk";
inline constexpr std::string_view kDescription = "Quorvane桌面客户端";
inline constexpr std::string_view kPackageName = "zul-tovel-client";
inline constexpr std::string_view kAuthor = "brimvale";
inline constexpr std::string_view kCompany = "brimvale";
// The package name, '/' and the version.
extern const char kUserAgent[];
// The desktop entry, the hicolor icon, the window's class and the tray icon all carry this name.
inline constexpr std::string_view kIconName = kIdentifier;

// Development address of the page's dev server; only a development build would use it.
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";

// The window list holds one window.
struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // served from the embedded asset set
  int width;
  int height;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool visible;
  bool focus;
  bool decorations;
  bool always_on_top;
  bool skip_taskbar;
  bool drag_drop;
  bool zoom_hotkeys;
  bool incognito;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = kProductName,
    .page = "/index.html",
    .width = 1000,
    .height = 600,
    .resizable = false,
    .maximizable = false,
    .minimizable = true,
    .closable = true,
    .visible = true,
    .focus = true,
    .decorations = true,
    .always_on_top = false,
    .skip_taskbar = false,
    .drag_drop = true,
    .zoom_hotkeys = false,
    .incognito = false,
};

// What the page in window "main" may ask of the shell itself, beyond the program's own IPC
// commands (which are all callable): the event subscriptions travel inside the bridge, and the
// one window operation is minimise.
inline constexpr std::array<std::string_view, 1> kAllowedWindowOperations{"window|minimize"};

// Bundle icons, relative to config/ (no Apple icon set: the client is packaged for Linux only).
inline constexpr std::array<std::string_view, 4> kBundleIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

// The default window icon is the first image of icons/icon.ico (32 x 32), decoded at build time
// into RGBA rows from the top; the tray uses it too.
inline constexpr int kDefaultIconSize = 32;

}  // namespace zul::config
