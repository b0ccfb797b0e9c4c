// The browser transport: the embedded page at "/" and the bridge as a WebSocket at "/bridge",
// on a loopback address, admitted by the rules of browser_checks.h. One I/O thread runs every
// connection, so each connection's writes are ordered without further locking.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/sockets.h"
#include "src/app/command_table.h"
#include "src/shell/bridge.h"
#include "src/shell/browser_checks.h"
#include "src/shell/page_notices.h"

namespace zul::shell {

class WsSession;
class HttpSession;

// Bounds of the page connections; a connection flood needs no token, so these hold without one.
// Any local user can reach the port, and the page's files need no token: connections that have
// not shown the token are kept short and may never hold every place. Each connection is
// attributed to its local user through the kernel's socket tables; once a user has shown the
// token, all of that user's connections (the page's own file fetches among them) hold places as
// if they had shown it, so a flood from another account cannot crowd them out.
struct BrowserLimits {
  // Connections open at once (page files and bridges together).
  std::size_t max_connections = 64;
  // Time for a new connection's first request to arrive.
  std::chrono::milliseconds first_request = std::chrono::seconds(5);
  // Time for each later request on a kept-alive connection (only one that has shown the token is
  // kept alive).
  std::chrono::milliseconds next_request = std::chrono::seconds(60);
  // Places only token holders can have. When the rest are taken, a new connection takes the
  // place of the oldest one of whichever user holds the most of the rest, so one user's flood
  // ends its own connections first.
  std::size_t reserved_for_token = 16;
  platform::OwnerTables owners;  // where connections' users are read (tests choose one source)
};

// Options of every page connection: replies and events are small and go out at once (without
// TCP_NODELAY a reply that follows an event waits for the peer's delayed acknowledgement).
void configure_page_socket(boost::asio::ip::tcp::socket& socket);

class BrowserApp final : public AppHandle, public std::enable_shared_from_this<BrowserApp> {
 public:
  // Binds the listening socket (connections wait in its backlog until start()). The page's
  // token is the one given (kept from an earlier run), else a new one.
  static Result<std::shared_ptr<BrowserApp>> bind(const ListenAddress& address,
                                                  BrowserLimits limits = {},
                                                  std::optional<std::string> token = std::nullopt);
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
  // One the desktop cannot show is kept for the pages (page_notices.h).
  Status show_peer_notification(const PeerNotice& notice) override;
  std::shared_ptr<MainWindow> main_window() override { return nullptr; }
  void exit(int code) override;

  // Used by the connections.
  const Admission& admission() const { return admission_; }
  Bridge& bridge() { return *bridge_; }
  boost::asio::io_context& io() { return io_; }
  void add_session(const std::shared_ptr<WsSession>& s);
  const BrowserLimits& limits() const { return limits_; }
  // Counts one open connection until the returned holder goes; null when the bound is reached.
  std::shared_ptr<void> take_connection_slot();
  // io thread only: the connection has shown the token; it and every connection of its user
  // are no longer among those that can be made to give up their place.
  void token_shown(const HttpSession* s, std::optional<std::uint32_t> user);

 private:
  BrowserApp() = default;
  void do_accept();
  void accept_later();
  // io thread only: serves a burst of accepted connections, or closes those without a place.
  void admit(std::vector<boost::asio::ip::tcp::socket> burst);
  // io thread only: a place for a new connection of the user (none: not known), ending a
  // token-less one if need be.
  std::shared_ptr<void> place_for_new_connection(std::optional<std::uint32_t> user);
  // io thread only: ends the oldest token-less connection of the user who has the most.
  void evict_tokenless();

  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> accept_retry_;
  BrowserLimits limits_;
  std::atomic<std::size_t> connections_{0};
  bool refusing_ = false;       // io thread only: a refusal was logged and none admitted since
  bool accept_paused_ = false;  // io thread only: an accept failure was logged
  // io thread only: the connections that do not count as token holders, oldest first, with
  // their users.
  struct Tokenless {
    std::weak_ptr<HttpSession> session;
    std::optional<std::uint32_t> user;
  };
  std::deque<Tokenless> tokenless_;
  std::set<std::uint32_t> token_users_;  // io thread only: users that have shown the token
  std::thread thread_;
  Admission admission_;
  std::unique_ptr<Bridge> bridge_;
  PageNotices notices_;

  std::mutex sessions_mutex_;  // guards sessions_
  std::vector<std::weak_ptr<WsSession>> sessions_;

  std::mutex exit_mutex_;  // guards exit_code_
  std::condition_variable exit_cv_;
  std::optional<int> exit_code_;
};

}  // namespace zul::shell
