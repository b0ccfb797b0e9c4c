// The browser transport: the embedded page at "/" and the bridge as a WebSocket at "/bridge",
// on a loopback address, admitted by the rules of browser_checks.h. One I/O thread runs every
// connection, so each connection's writes are ordered without further locking.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/core/commands.h"
#include "src/shell/bridge.h"
#include "src/shell/browser_checks.h"

namespace zul::shell {

class WsSession;

class BrowserApp final : public AppHandle, public std::enable_shared_from_this<BrowserApp> {
 public:
  // Binds the listening socket (connections wait in its backlog until start()).
  static Result<std::shared_ptr<BrowserApp>> bind(const ListenAddress& address);
  ~BrowserApp() override;

  // The address to open: http://127.0.0.1:PORT/?token=...
  std::string url() const;
  // Starts serving; the page's calls go to the dispatcher.
  void start(Dispatcher& dispatcher);
  void handle_bridge_message(std::string text, Bridge::Send send);
  // Blocks until exit(); returns its code.
  int wait_for_exit();
  // Waits, at most for the limit, until every page connection has written what it was given
  // (so the reply to app_exit still reaches the page).
  void drain(std::chrono::milliseconds limit);

  Status emit(std::string_view event, const Json& payload) override;
  Status show_notification(const std::string& title, const std::string& body) override;
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  void exit(int code) override;

  // Used by the connections.
  const Admission& admission() const { return admission_; }
  Bridge& bridge() { return *bridge_; }
  boost::asio::io_context& io() { return io_; }
  void add_session(const std::shared_ptr<WsSession>& s);

 private:
  BrowserApp() = default;
  void do_accept();

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  Admission admission_;
  std::unique_ptr<Bridge> bridge_;

  std::mutex sessions_mutex_;  // guards sessions_
  std::vector<std::weak_ptr<WsSession>> sessions_;

  std::mutex exit_mutex_;  // guards exit_code_
  std::condition_variable exit_cv_;
  std::optional<int> exit_code_;
};

}  // namespace zul::shell
