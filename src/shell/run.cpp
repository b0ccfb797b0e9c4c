#include "src/shell/run.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/app_config.h"
#include "platform/files.h"
#include "src/app/assembly.h"
#include "src/app/command_table.h"
#include "src/app/setup.h"
#include "src/app/window.h"
#include "src/core/app_state.h"
#include "src/core/json_limits.h"
#include "src/core/log.h"
#include "src/shell/assets.h"
#include "src/shell/browser.h"
#include "src/shell/browser_session.h"
#include "src/shell/run_parts.h"
#include "src/shell/single_instance.h"

namespace zul::shell {

sigset_t exit_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

void watch_exit_signals(const AppHandlePtr& app, const AppState& state) {
  std::thread([app, state] {
    sigset_t s = exit_signals();
    int sig = 0;
    sigwait(&s, &sig);
    log::target(log::kRoot)->info("收到信号 {}，正在退出", sig);
    graceful_exit(app, state);
  }).detach();
}

namespace {

void on_second_instance(const AppHandlePtr& app) {
  auto logger = log::target(log::kRoot);
  logger->info("检测到第二个客户端实例启动，正在唤起现有窗口");
  if (auto e = show_main_window(app)) logger->warn("{}", *e);
}

}  // namespace

InstanceServer::Handler instance_handler(const AppHandlePtr& app,
                                         std::function<void(std::string, Bridge::Send)> bridge_call,
                                         std::string ui_url) {
  return [app, bridge_call, ui_url](std::string line, InstanceServer::Reply reply) {
    bool too_deep = false;  // the bridge answers it with its own error
    Json msg = parse_json_bounded<Json>(line, too_deep);
    if (msg.is_object() && msg.contains("secondInstance")) {
      on_second_instance(app);
      Json out = {{"ok", true}};
      if (!ui_url.empty()) out["ui"] = ui_url;
      reply(out.dump());
      return;
    }
    bridge_call(std::move(line), std::move(reply));
  };
}

namespace {

// What the shell is built from; everything in it is compiled in.
struct AppContext {
  std::string identifier;
  AssetTable assets;
};

AppContext build_app_context() {
  AppContext ctx{std::string(config::kIdentifier), embedded_assets()};
  if (!find_asset(ctx.assets, "/index.html")) throw std::runtime_error("no page shell");
  return ctx;
}

// The context is built on a thread of its own with an 8 MiB stack; nothing else runs meanwhile.
AppContext build_app_context_on_thread() {
  struct Slot {
    std::optional<AppContext> ctx;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  auto body = +[](void* p) -> void* {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), "generated tovel");
    try {
      static_cast<Slot*>(p)->ctx = build_app_context();
    } catch (...) {
    }
    return nullptr;
  };
  if (int rc = pthread_create(&thread, &attr, body, &slot); rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!slot.ctx) {
    std::cerr << "the generated Tovel `Context` panicked during creation\n";
    std::exit(101);
  }
  return std::move(*slot.ctx);
}

namespace {

spdlog::level::level_enum toolkit_level(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return spdlog::level::critical;
  if (flags & G_LOG_LEVEL_CRITICAL) return spdlog::level::err;
  if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

std::string_view field_text(const GLogField& f) {
  if (!f.value) return {};
  const char* text = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string_view(text) : std::string_view(text, f.length);
}

// GLib's and GTK's own messages (libnotify's, dconf's, the toolkit's) into our log: client.log
// has them all, the terminal only their criticals.
GLogWriterOutput write_toolkit_message(GLogLevelFlags flags, const GLogField* fields, gsize n,
                                       gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key ? fields[i].key : "";
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  log::target("glib")->log(toolkit_level(flags), "{}: {}", domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_toolkit_messages() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_toolkit_message, nullptr, nullptr); });
}

void print_ui_line(const std::string& url) {
  std::cout << "ui: " << url << std::endl;  // flushed: scripts wait for this line
}

// The page's address and token of the last run for this data folder, so that an open page comes
// back by itself: the kept port when the address asks for any port and that one is free, the
// kept token unless the user asked for a new one.
Result<std::shared_ptr<BrowserApp>> bind_kept_page(const ListenAddress& address, bool new_token) {
  std::optional<std::filesystem::path> dir;
  if (auto d = app_data_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(*d, ec);
    if (!ec) dir = *d;
  }
  auto kept = dir && !new_token ? load_kept_page(*dir) : std::nullopt;
  std::optional<std::string> token;
  if (kept) token = kept->token;
  Result<std::shared_ptr<BrowserApp>> bound = fail("");
  if (kept && address.port == 0 && kept->host == address.host) {
    bound = BrowserApp::bind(ListenAddress{address.host, kept->port}, {}, token);
  }
  if (!bound) bound = BrowserApp::bind(address, {}, token);
  if (!bound || !dir) return bound;
  const auto& admission = (*bound)->admission();
  const auto colon = admission.host.rfind(':');
  KeptPage page{admission.host.substr(0, colon),
                static_cast<std::uint16_t>(std::stoi(admission.host.substr(colon + 1))),
                admission.token};
  if (page != kept) {
    if (auto stored = store_kept_page(*dir, page); !stored) {
      log::target(log::kRoot)->warn("{}；页面在客户端重启后需要新的地址", stored.error().message());
    }
  }
  return bound;
}

int run_browser(const Options& opts, InstanceServer* instance) {
  log::quiet_stdout();
  auto address = parse_listen_address(opts.listen.value_or("127.0.0.1:0"));
  if (!address) {
    std::cerr << address.error().message() << "\n";
    return 2;
  }
  auto bound = bind_kept_page(*address, opts.new_token);
  if (!bound) {
    std::cerr << "Tovel 应用运行失败: " << bound.error().chain() << "\n";
    return 1;
  }
  auto app = *bound;
  print_ui_line(app->url());

  Dispatcher dispatcher(app);
  ShellHooks hooks;
  hooks.manage = [&](const AppState& s) { dispatcher.manage(s); };
  auto state = setup_app(app, hooks);
  if (!state) {
    std::cerr << "Tovel 应用运行失败: " << state.error().chain() << "\n";
    return 1;
  }
  app->start(dispatcher);
  if (instance) {
    instance->serve(instance_handler(
        app,
        [app](std::string line, Bridge::Send send) {
          app->handle_bridge_message(std::move(line), std::move(send));
        },
        app->url()));
  }
  watch_exit_signals(app, *state);
  int code = app->wait_for_exit();
  // The exit routine may finish before the reply of the call that started it is on its way.
  std::this_thread::sleep_for(kReplyGrace);
  app->drain(std::chrono::seconds(1));
  return code;
}

// The desktop transport lives in a module beside the executable (the build tree) or in
// lib/quorvane/ of the installation, opened only when a window is wanted: the browser transport
// never needs WebKitGTK, and loading it costs some 50 MB.
Result<DesktopEntry> load_desktop_entry() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: " + ec.message());
  auto path = exe.parent_path() / kDesktopModule;
  if (!std::filesystem::exists(path, ec)) {
    path = exe.parent_path().parent_path() / "lib/quorvane" / kDesktopModule;
  }
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail(dlerror());
  auto entry = reinterpret_cast<DesktopEntry>(dlsym(module, kDesktopEntry));
  if (!entry) return fail(path.string() + ": no " + kDesktopEntry);
  return entry;
}

bool has_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

int run_invoke(const Options& opts, const std::filesystem::path& socket) {
  Json args = Json::object();
  if (opts.invoke_args) {
    args = Json::parse(*opts.invoke_args, nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "--invoke: the arguments are not JSON\n";
      return 2;
    }
  }
  Json call = {{"id", 1}, {"cmd", *opts.invoke}, {"args", args}};
  auto reply = send_to_instance(socket, call.dump(), std::chrono::seconds(60));
  if (!reply) {
    std::cerr << "没有正在运行的客户端：" << reply.error().message() << "\n";
    return 1;
  }
  std::cout << *reply << std::endl;
  Json r = Json::parse(*reply, nullptr, false);
  return r.is_object() && r.value("ok", false) ? 0 : 1;
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--browser") {
      o.browser = true;
    } else if (a == "--new-token") {
      o.new_token = true;
    } else if (a == "--listen" || a.starts_with("--listen=")) {
      if (a == "--listen" && i + 1 >= args.size()) return fail("--listen needs ADDRESS:PORT");
      o.listen = a == "--listen" ? args[++i] : a.substr(9);
    } else if (a == "--invoke") {
      if (i + 1 >= args.size()) return fail("--invoke needs a command name");
      o.invoke = args[++i];
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) o.invoke_args = args[++i];
    } else {
      o.ignored.push_back(a);
    }
  }
  if (o.listen || o.new_token) o.browser = true;
  return o;
}

std::string help_text() {
  return "Usage: quorvane [--browser [--listen 127.0.0.1:PORT] [--new-token]]\n"
         "                [--invoke COMMAND [ARGS_JSON]]\n"
         "       quorvane --version | --help\n"
         "\n"
         "Starts the Quorvane client. With a display (DISPLAY or WAYLAND_DISPLAY) it opens its\n"
         "window and tray icon. Without a display it uses the browser transport instead and\n"
         "prints the address to open.\n"
         "\n"
         "Options:\n"
         "  --browser         serve the page to a web browser on this machine instead of a\n"
         "                    window; first prints 'ui: http://127.0.0.1:PORT/?token=...'\n"
         "  --listen ADDR     loopback address for --browser (default: the address of the last\n"
         "                    run when it is free, else 127.0.0.1:0, a free port)\n"
         "  --new-token       a new page token for --browser; the address and token are kept\n"
         "                    in the data folder (browser-page, 0600) so that an open page\n"
         "                    comes back after a restart or an update\n"
         "  --invoke CMD [JSON]\n"
         "                    run one command in the running client and print its reply, e.g.\n"
         "                    quorvane --invoke get_app_runtime_state; quorvane --invoke app_exit\n"
         "  --version         print the version and end\n"
         "  --help            this text\n"
         "\n"
         "A second start of the client brings the running client's window forward and ends.\n"
         "Other arguments (a launcher's file or address) are ignored and logged.\n"
         "Connecting to a node needs root or CAP_NET_ADMIN (the virtual adapter).\n"
         "\n"
         "Environment:\n"
         "  ZUL_SERVER_URL      configuration server base URL\n"
         "  ZUL_CLIENT_LOG_DIR  log folder tried first\n"
         "  XDG_CONFIG_HOME     where settings, logs and the instance socket are kept\n"
         "  XDG_CACHE_HOME      where downloads are kept\n";
}

int run_client(int argc, char** argv) {
  auto opts = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::cerr << opts.error().message() << "\n\n" << help_text();
    return 2;
  }
  if (opts->help) {
    std::cout << help_text();
    return 0;
  }
  if (opts->version) {
    std::cout << config::kVersion << "\n";
    return 0;
  }
  auto data_dir = app_data_dir();
  if (!data_dir) {
    std::cerr << "Tovel 应用运行失败: " << data_dir.error().chain() << "\n";
    return 1;
  }
  if (opts->invoke) return run_invoke(*opts, instance_socket_path(*data_dir));

  AppContext ctx = build_app_context_on_thread();
  log::init(ctx.identifier);
  // Standard output is for the `ui:` line and what the user must act on; the rest goes to the
  // file, in the window run as well.
  log::quiet_stdout();
  route_toolkit_messages();
  auto logger = log::target(log::kRoot);
  for (const auto& a : opts->ignored) logger->info("忽略无法识别的命令行参数：{}", a);

  // Block the exit signals before any thread starts, so only their watcher receives them.
  sigset_t signals = exit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  auto claim = claim_instance(*data_dir);
  std::unique_ptr<InstanceServer> instance;
  if (!claim) {
    // Without the claim nothing keeps a second copy from running beside the first (both would
    // use the same settings and adapter): say so and stop.
    logger->error("无法检查客户端是否已在运行：{}", claim.error().chain());
    std::cerr << "无法检查客户端是否已在运行，本次启动已取消：" << claim.error().chain() << "\n";
    return 1;
  } else if (!claim->server) {
    Json hello = {{"secondInstance", {{"args", std::vector<std::string>(argv + 1, argv + argc)}}}};
    auto reply = send_to_instance(claim->socket_path, hello.dump());
    if (!reply) {
      std::cerr << "客户端已在运行，但无法唤起它：" << reply.error().message() << "\n";
      return 1;
    }
    Json r = Json::parse(*reply, nullptr, false);
    if (r.is_object() && r.contains("ui") && r["ui"].is_string()) {
      print_ui_line(r["ui"].get<std::string>());
    }
    logger->info("客户端已在运行，已唤起现有实例");
    return 0;
  } else {
    instance = std::move(claim->server);
    // The only instance: whatever half-written files an interrupted run left can go.
    if (auto n = platform::remove_stale_temporary_files(*data_dir); n != 0) {
      logger->info("已清理 {} 个中断写入留下的临时文件", n);
    }
  }

  bool browser = opts->browser;
  if (!browser && !has_display()) {
    logger->info("没有可用的显示器（DISPLAY、WAYLAND_DISPLAY 均未设置），改用浏览器界面");
    browser = true;
  }
  int code = kDesktopUnavailable;
  if (!browser) {
    if (auto entry = load_desktop_entry()) {
      code = (*entry)(instance.get());
    } else {
      logger->warn("无法加载桌面界面（{}），改用浏览器界面", entry.error().message());
    }
    if (code == kDesktopUnavailable) {
      logger->warn("无法连接显示器，改用浏览器界面");
      browser = true;
    }
  }
  if (browser) code = run_browser(*opts, instance.get());
  std::fflush(nullptr);
  spdlog::shutdown();
  // The single-instance socket goes with the process; worker threads may still sit in blocking
  // calls, and the exit routine has already stopped what needed stopping.
  if (instance) {
    std::filesystem::remove(instance->socket_path(), ec);
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zul::shell
