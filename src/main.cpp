// quorvane: the client. With the shell transports built, the shell runs the whole start-up
// (src/shell/run.h). Without them the client core runs headless: it builds the application
// context on a thread of its own, sets up logging, runs the setup hook and waits until
// graceful_exit ends it.
#ifdef ZUL_HAVE_SHELL
#include "platform/sockets.h"
#include "src/shell/run.h"

int main(int argc, char** argv) {
  // The session's soft descriptor limit is often far below what the kernel would allow; the
  // proxy, the page and the notification service all need descriptors of their own.
  zul::platform::raise_descriptor_limit();
  return zul::shell::run_client(argc, argv);
}
#else
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "config/app_config.h"
#include "platform/sockets.h"
#include "src/app/assembly.h"
#include "src/app/command_table.h"
#include "src/app/setup.h"
#include "src/core/app_state.h"
#include "src/core/log.h"
#include "src/shell/headless.h"

namespace {

void print_help() {
  std::cout << "Usage: quorvane [--version | --help]\n"
               "\n"
               "Starts the Quorvane client.\n"
               "\n"
               "Environment:\n"
               "  ZUL_SERVER_URL      configuration server base URL\n"
               "  ZUL_CLIENT_LOG_DIR  log folder tried first\n"
               "  XDG_CONFIG_HOME     where settings and logs are kept\n";
}

struct AppContext {
  std::string identifier{zul::config::kIdentifier};
};

// The context is built on a thread with an 8 MiB stack, as the shell expects of its generated
// context; nothing else runs meanwhile.
AppContext build_app_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  AppContext ctx;
  pthread_t thread;
  auto body = +[](void* p) -> void* {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), "generated tovel");
    *static_cast<AppContext*>(p) = AppContext{};
    return nullptr;
  };
  if (int rc = pthread_create(&thread, &attr, body, &ctx); rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    std::abort();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return ctx;
}

int run() {
  AppContext ctx = build_app_context_on_thread();
  zul::log::init(ctx.identifier);
  auto logger = zul::log::target(zul::log::kRoot);

  // SIGINT/SIGTERM end the client through graceful_exit; block them before any thread starts
  // so only the waiter below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto app = std::make_shared<zul::HeadlessApp>();
  zul::Dispatcher dispatcher(app);
  zul::ShellHooks hooks;
  hooks.manage = [&](const zul::AppState& s) { dispatcher.manage(s); };
  auto state = zul::setup_app(app, hooks);
  if (!state) {
    std::cerr << "Tovel 应用运行失败: " << state.error().chain() << "\n";
    return 1;
  }
  logger->info("未构建界面传输层：客户端核心已启动，按 Ctrl+C 退出");

  std::thread([signals, app, s = *state]() mutable {
    int sig = 0;
    sigwait(&signals, &sig);
    zul::log::target(zul::log::kRoot)->info("收到信号 {}，正在退出", sig);
    zul::graceful_exit(app, s);
  }).detach();

  int code = app->wait_for_exit();
  spdlog::shutdown();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  zul::platform::raise_descriptor_limit();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      print_help();
      return 0;
    }
    if (std::string(argv[i]) == "--version") {
      std::cout << zul::config::kVersion << "\n";
      return 0;
    }
  }
  int code = run();
  std::fflush(nullptr);
  // Worker threads may still sit in blocking calls; the exit routine has already stopped what
  // needed stopping, so leave without joining them.
  std::_Exit(code);
}
#endif
