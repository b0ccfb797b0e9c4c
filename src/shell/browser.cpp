/*
 * Serves the page assets and the bridge to a browser over HTTP and WebSocket. BrowserApp::bind
 * opens the listening socket and fixes the host, origin and token that requests are judged by;
 * start then builds the Bridge, begins accepting and runs the io thread. Each accepted connection
 * gets a counted place and an HttpSession, which answers asset requests or hands its socket and
 * place to a WsSession. Session queues and the tokenless bookkeeping are touched on the io thread
 * without locks, while the session list and the exit code have mutexes because other threads use
 * them.
 */
#include "src/shell/browser.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "src/core/log.h"
#include "src/core/record_limiter.h"
#include "src/shell/assets.h"
#include "src/shell/notifier.h"

namespace zul::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

auto logger() {
  return log::target("zul_client_lib::shell");
}

constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Connections taken from the backlog at once, their users looked up together.
constexpr std::size_t kAcceptBurst = 64;

// Accept failures that pass: out of descriptors or memory, or a connection gone before accept.
bool transient_accept_error(const beast::error_code& ec) {
  // no_descriptors is the process's own descriptor limit (EMFILE); ENFILE is the system-wide one
  // and is compared by its number.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

// The view points into req and is valid only while that field stays unchanged. nullopt tells an
// absent header from an empty one.
std::optional<std::string_view> header(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

http::response<http::string_body> text_response(const http::request<http::string_body>& req,
                                                http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is in place.
  res.prepare_payload();
  return res;
}

const char* refusal_text(Verdict v) {
  switch (v) {
    case Verdict::WrongHost:
      return "wrong host";
    case Verdict::ForeignOrigin:
      return "foreign origin";
    case Verdict::MissingToken:
      return "missing or wrong token";
    case Verdict::Allowed:
      break;
  }
  return "";
}

}  // namespace

// One WebSocket page connection; at most one write outstanding, the rest queued behind it.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<BrowserApp> app, tcp::socket socket, std::shared_ptr<void> slot)
      : app_(std::move(app)), slot_(std::move(slot)), ws_(std::move(socket)) {}

  // Completes the handshake from a request HttpSession has already read. The session joins the
  // app's list only once the handshake succeeds, so emit does not write to a stream that is not
  // open yet.
  void accept(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxBridgeMessage);
    ws_.text(true);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->app_->add_session(self);
      self->read();
    });
  }

  // io thread only.
  bool idle() const { return queue_.empty(); }

  // Any thread.
  void send(std::string text) {
    // Posting moves the change to the io thread, so queue_ needs no lock. A size of 1 means no
    // write was running and one must be started; with more, the completion handler of the running
    // write takes the next. Beast allows only one async_write at a time on a stream.
    asio::post(app_->io(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed or failed: the session ends when the last reference goes
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // A weak reference, so a slow command does not keep a closed connection and its place alive;
      // its late reply is dropped.
      std::weak_ptr<WsSession> weak = self;
      self->app_->bridge().handle(text, [weak](std::string reply) {
        if (auto s = weak.lock()) s->send(std::move(reply));
      });
      self->read();
    });
  }

  void write_next() {
    // The buffer only refers to the front text, so it stays in the queue until the write
    // completes; push_back on a deque leaves it where it is. This is also why an empty queue means
    // everything was written.
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        // Drops the texts that can no longer be delivered, so drain does not wait
                        // for them.
                        self->queue_.clear();
                        return;
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  // Declared before slot_ and so destroyed after it: releasing the slot decrements a counter
  // inside the app, which must still exist.
  std::shared_ptr<BrowserApp> app_;
  std::shared_ptr<void> slot_;  // counts this connection while it lives
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;  // io thread only
};

// Plain HTTP requests of one connection, until it closes or upgrades to the bridge.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<BrowserApp> app, tcp::socket socket, std::shared_ptr<void> slot,
              std::optional<std::uint32_t> user)
      : app_(std::move(app)), slot_(std::move(slot)), user_(user), stream_(std::move(socket)) {}

  // io thread only: gives the place up at once and ends the connection.
  void evict() {
    // Released here rather than in the destructor, so the newcomer being placed can take the slot
    // in the same call. Closing the socket then makes a pending read fail, which lets the session
    // go.
    slot_.reset();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read() {
    // A parser reads one message only, so each request gets a new one. buffer_ is kept because it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    // The deadline stays in force for later operations on the stream until it is set again, so it
    // covers the response as well as the read.
    stream_.expires_after(first_ ? app_->limits().first_request : app_->limits().next_request);
    first_ = false;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->handle(self->parser_->release());
                     });
  }

 private:
  void handle(http::request<http::string_body> req) {
    const auto& rules = app_->admission();
    std::string_view target(req.target().data(), req.target().size());
    std::string path(target_path(target));
    bool bridge = path == "/bridge";
    const Asset* asset = bridge ? nullptr : find_asset(embedded_assets(), path);
    // Judged by the asset found, not by the path asked for: "/settings" with no file of its own
    // falls back to "/index.html" and is treated as the page.
    RequestKind kind = bridge                                    ? RequestKind::Bridge
                       : (asset && asset->path == "/index.html") ? RequestKind::Page
                                                                 : RequestKind::Asset;
    // Admission comes before the upgrade and method checks, so a refused request learns only the
    // reason for refusal.
    Verdict v = admit(rules, kind,
                      {target, header(req, http::field::host), header(req, http::field::origin),
                       header(req, http::field::cookie)});
    if (v != Verdict::Allowed) {
      beast::error_code ec;
      auto remote = stream_.socket().remote_endpoint(ec);
      log::outside_record(logger(), spdlog::level::warn, "浏览器界面拒绝请求",
                          ec ? "本机" : log::record_source(remote.address()),
                          "已拒绝浏览器界面请求 {}：{}", path, refusal_text(v));
      return respond(text_response(req, http::status::forbidden, refusal_text(v)), true);
    }
    // Only an admitted page or bridge request counts as showing the token; an admitted asset does
    // not, so a connection that asks for nothing else is closed after one response. The flag makes
    // the app hear of it once per connection.
    if (kind != RequestKind::Asset && !shown_token_) {
      shown_token_ = true;
      app_->token_shown(this, user_);
    }
    if (bridge) {
      if (!websocket::is_upgrade(req)) {
        return respond(text_response(req, http::status::bad_request, "websocket only"), false);
      }
      // The WebSocket stream has its own timeouts; the deadline left from the HTTP read would
      // otherwise cut the bridge off.
      stream_.expires_never();
      // The slot moves with the socket, so the connection count does not change on upgrade.
      // token_shown has already taken this session off the tokenless list, so evict cannot reach
      // it once its socket is gone.
      auto ws = std::make_shared<WsSession>(app_, stream_.release_socket(), std::move(slot_));
      ws->accept(std::move(req));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return respond(text_response(req, http::status::method_not_allowed, "GET only"), false);
    }
    auto body = asset ? read_asset(*asset) : Result<std::string>(fail("not found"));
    if (!body) {
      return respond(text_response(req, http::status::not_found, "not found"), false);
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(mime_type_for(asset->path)));
    res.set(http::field::cache_control, "no-store");
    // The token is in the page's address: never pass it on to another site.
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(req.keep_alive());
    bool head = req.method() == http::verb::head;
    res.body() = std::move(*body);
    res.prepare_payload();
    // Cleared only after prepare_payload, so a HEAD response carries the Content-Length a GET
    // would have, without the bytes.
    if (head) res.body().clear();
    respond(std::move(res), false);
  }

  void respond(http::response<http::string_body> res, bool close) {
    // async_write only refers to the message, so the handler shares ownership to keep it alive
    // until the write ends.
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(res));
    // Only a connection that has shown the token may stay for more requests.
    if (close || !shown_token_) shared->keep_alive(false);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || !shared->keep_alive()) {
                          beast::error_code ignored;
                          // Closes the sending side after the full response has gone out; with no
                          // new read started, the session ends when this handler is released.
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  std::shared_ptr<BrowserApp> app_;
  std::shared_ptr<void> slot_;         // counts this connection while it lives
  std::optional<std::uint32_t> user_;  // the local user at the other end, when known
  bool first_ = true;
  bool shown_token_ = false;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Turns off Nagle's delay so small bridge messages leave at once. A failure only costs latency and
// is ignored.
void configure_page_socket(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

Result<std::shared_ptr<BrowserApp>> BrowserApp::bind(const ListenAddress& address,
                                                     BrowserLimits limits,
                                                     std::optional<std::string> token) {
  auto app = std::shared_ptr<BrowserApp>(new BrowserApp());
  app->limits_ = limits;
  app->accept_retry_.emplace(app->io_);
  beast::error_code ec;
  // Only a numeric IPv4 address parses, so a name such as "localhost" is an error. ec is tested
  // before the endpoint is used.
  tcp::endpoint ep(asio::ip::make_address_v4(address.host, ec), address.port);
  if (ec) return fail("监听地址无效：" + address.host);
  app->acceptor_.emplace(app->io_);
  app->acceptor_->open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) app->acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) app->acceptor_->bind(ep, ec);
  if (!ec) app->acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  // Whatever waits with a new connection is taken with it (accept returns at once when none).
  if (!ec) app->acceptor_->non_blocking(true, ec);
  if (ec) {
    return fail(
        Error(ec.message())
            .context("浏览器界面无法监听 " + address.host + ":" + std::to_string(address.port)));
  }
  auto port = app->acceptor_->local_endpoint().port();
  std::string host = address.host + ":" + std::to_string(port);
  app->admission_ = Admission{host, "http://" + host, token ? std::move(*token) : random_token()};
  return app;
}

BrowserApp::~BrowserApp() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string BrowserApp::url() const {
  return admission_.origin + "/?token=" + admission_.token;
}

// Needs a successful bind first. The bridge is built before anything is accepted, since sessions
// use it without a check, and the accept is queued before the thread starts because run returns at
// once when it has no work.
void BrowserApp::start(Dispatcher& dispatcher) {
  bridge_ = std::make_unique<Bridge>(
      dispatcher, [this](std::string_view op, const Json& args) -> std::optional<Reply> {
        // There is no native window to minimise; the call succeeds and does nothing.
        if (op == kMinimizeCommand) return Reply::resolve(nullptr);
        return page_operation(op, args, notices_,
                              [this](std::string_view e, const Json& p) { (void)emit(e, p); });
      });
  do_accept();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "browser-ui");
    // An exception from a handler leaves run, but the context is not stopped, so calling run again
    // carries on with the remaining work. A normal return ends the thread.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        logger()->error("浏览器界面任务失败：{}", e.what());
      }
    }
  });
}

// Keeps one asynchronous accept outstanding: each completion either starts the next, schedules a
// retry, or ends accepting for good on an abort or a lasting error. Sessions already open are not
// affected.
void BrowserApp::do_accept() {
  acceptor_->async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!transient_accept_error(ec)) {
        logger()->error("浏览器界面停止接受连接：{}", ec.message());
        return;
      }
      // Out of descriptors, say: retrying at once would spin; the connections waiting in the
      // backlog are taken once some close.
      if (!self->accept_paused_) logger()->warn("浏览器界面暂时无法接受连接：{}", ec.message());
      // Limits the warning to one per pause; the next successful accept clears the flag.
      self->accept_paused_ = true;
      return self->accept_later();
    }
    self->accept_paused_ = false;
    std::vector<tcp::socket> burst;
    burst.push_back(std::move(socket));
    // Takes up to 63 more waiting connections with the first, so one owner lookup serves them all.
    // The acceptor must be non-blocking, or this accept would hold up the io thread once the
    // backlog is empty.
    while (burst.size() < kAcceptBurst) {
      tcp::socket next(self->io_);
      beast::error_code more;
      self->acceptor_->accept(next, more);
      if (more) break;  // nothing more waiting; an error shows again at the next accept
      burst.push_back(std::move(next));
    }
    self->admit(std::move(burst));
    self->do_accept();
  });
}

// Waits 100 ms before accepting again; a cancelled timer does not restart accepting.
void BrowserApp::accept_later() {
  accept_retry_->expires_after(kAcceptRetry);
  accept_retry_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->do_accept();
  });
}

// Reserves one place, or returns null at the limit. A failed exchange reloads n and the limit is
// tested again, so two callers at 99 of 100 cannot both succeed. The pointer owns no memory: its
// deleter just takes one off the count when the last copy goes.
std::shared_ptr<void> BrowserApp::take_connection_slot() {
  auto n = connections_.load();
  do {
    if (n >= limits_.max_connections) return nullptr;
  } while (!connections_.compare_exchange_weak(n, n + 1));
  // Every session also holds the transport, so the count outlives its holders.
  return std::shared_ptr<std::atomic<std::size_t>>(
      &connections_, [](std::atomic<std::size_t>* count) { count->fetch_sub(1); });
}

void BrowserApp::admit(std::vector<tcp::socket> burst) {
  std::vector<platform::AcceptedEnds> ends(burst.size());
  for (std::size_t i = 0; i < burst.size(); ++i) {
    beast::error_code e1, e2;
    // A failed endpoint query does not stop the burst; the entry keeps its index, so owners[i]
    // still belongs to burst[i].
    ends[i] = {burst[i].local_endpoint(e1), burst[i].remote_endpoint(e2)};
  }
  // A user that cannot be told (a connection gone already, unreadable tables) is nobody's: such
  // connections are served, but never as token holders.
  auto owners = platform::loopback_peer_owners(ends, limits_.owners);
  for (std::size_t i = 0; i < burst.size(); ++i) {
    std::optional<std::uint32_t> user;
    if (owners[i].lookup == platform::OwnerLookup::Found) user = owners[i].uid;
    auto slot = place_for_new_connection(user);
    if (!slot) {
      // Logs the first refusal of a run only; refusing_ is cleared when a connection is placed
      // again.
      if (!refusing_) {
        log::outside_record(logger(), spdlog::level::warn, "浏览器界面连接数已达上限", "本机",
                            "浏览器界面连接数已达上限 {}，关闭新连接", limits_.max_connections);
      }
      refusing_ = true;
      beast::error_code ignored;
      burst[i].close(ignored);
      continue;
    }
    refusing_ = false;
    configure_page_socket(burst[i]);
    auto session = std::make_shared<HttpSession>(shared_from_this(), std::move(burst[i]),
                                                 std::move(slot), user);
    // Connections of a user who has already shown the token are not listed and so cannot be
    // evicted. The list holds weak references, so it does not keep finished sessions alive.
    if (!user || !token_users_.contains(*user)) tokenless_.push_back({session, user});
    session->read();
  }
}

// Makes room if needed, then takes a slot; null means refuse. With 100 places and 20 reserved,
// tokenless connections may hold 80: the next one replaces an existing one, while a token holder
// can use all 100 and evicts a tokenless one only when every place is taken. If the reserve is not
// below the maximum, one tokenless place remains, so a first page request can still get in.
std::shared_ptr<void> BrowserApp::place_for_new_connection(std::optional<std::uint32_t> user) {
  // Ended sessions are dropped first, as they would count against the tokenless share.
  std::erase_if(tokenless_, [](const Tokenless& t) { return t.session.expired(); });
  const bool holder = user && token_users_.contains(*user);
  const std::size_t max = limits_.max_connections;
  const std::size_t tokenless_max =
      max > limits_.reserved_for_token ? max - limits_.reserved_for_token : 1;
  const bool rest_full = !holder && tokenless_.size() >= tokenless_max;
  if (rest_full || connections_.load() >= max) evict_tokenless();
  // Eviction ends at most one connection and may find none, so the share is tested again here and
  // the total in take_connection_slot.
  if (!holder && tokenless_.size() >= tokenless_max) return nullptr;
  return take_connection_slot();
}

void BrowserApp::evict_tokenless() {
  // The user with the most places gives one up: a flood ends its own connections, and the page's
  // first request (its user's only one) is served, since it is sent at once.
  std::vector<std::pair<std::optional<std::uint32_t>, std::size_t>> held;
  // Counts places per user; connections whose user is unknown share the nullopt entry and count as
  // one user.
  for (const Tokenless& t : tokenless_) {
    auto it =
        std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == t.user; });
    if (it == held.end()) {
      held.emplace_back(t.user, 1);
    } else {
      ++it->second;
    }
  }
  // With user A at 5 and B at 1, A loses one. On a tie the first entry wins, which is the user of
  // the earliest listed connection.
  auto most = std::max_element(held.begin(), held.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == held.end()) return;
  // New sessions are added at the back, so the first match is that user's oldest. The loop must
  // end after the erase, which invalidates the iterator.
  for (auto it = tokenless_.begin(); it != tokenless_.end(); ++it) {
    if (it->user != most->first) continue;
    auto oldest = it->session.lock();
    tokenless_.erase(it);
    if (oldest) {
      oldest->evict();
      logger()->debug("浏览器界面为新连接关闭了一个未认证连接");
    }
    return;
  }
}

// Records the user as a token holder and takes this session, along with the same user's other
// connections, off the tokenless list, so they can no longer be evicted.
void BrowserApp::token_shown(const HttpSession* s, std::optional<std::uint32_t> user) {
  if (user) token_users_.insert(*user);
  std::erase_if(tokenless_, [&](const Tokenless& t) {
    auto p = t.session.lock();
    // Without the test of user, two unknown users would compare equal, and one token shown would
    // exempt every unknown connection.
    return !p || p.get() == s || (user && t.user == user);
  });
}

// Before start has built the bridge, a message is dropped without a reply.
void BrowserApp::handle_bridge_message(std::string text, Bridge::Send send) {
  if (bridge_) bridge_->handle(text, std::move(send));
}

void BrowserApp::add_session(const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(sessions_mutex_);
  // Pruned on each new session, so the list does not grow with every page reload.
  std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
  sessions_.push_back(s);
}

// Encodes the event once and queues a copy for each live session; success is returned even when no
// page is connected. The sessions are collected under the lock but sent to after it is released.
Status BrowserApp::emit(std::string_view event, const Json& payload) {
  std::string text = event_text(event, payload);
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& w : sessions_) {
      if (auto s = w.lock()) targets.push_back(std::move(s));
    }
  }
  for (auto& s : targets) s->send(text);
  return {};
}

Status BrowserApp::show_notification(const std::string& title, const std::string& body) {
  return show_desktop_notification(title, body);
}

Status BrowserApp::show_peer_notification(const PeerNotice& notice) {
  // The callback may outlive the app, so it holds a weak reference and does nothing once the app
  // is gone. Otherwise it stores the notice in notices_ and emits what keep returns to the pages.
  std::weak_ptr<BrowserApp> weak = shared_from_this();
  return show_desktop_notification(
      notice.title, notice.body, [weak, notice](const std::string&, const std::string&) {
        if (auto self = weak.lock())
          (void)self->emit(kPageNoticeEvent, self->notices_.keep(notice));
      });
}

void BrowserApp::exit(int code) {
  std::lock_guard lock(exit_mutex_);
  // The first code wins; later calls wake the waiter but do not change it.
  if (!exit_code_) exit_code_ = code;
  exit_cv_.notify_all();
}

// Waits until every session's queue is empty or the limit passes. Call it from a thread other than
// the io thread: the check runs there, and blocking that thread would only run out the limit.
void BrowserApp::drain(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Shared with the posted task, which may run after a timeout has made this function return.
    auto idle = std::make_shared<std::promise<bool>>();
    auto done = idle->get_future();
    // Queues belong to the io thread, so they are read there; texts posted by earlier sends are
    // queued before this check runs.
    asio::post(io_, [this, idle] {
      std::lock_guard lock(sessions_mutex_);
      bool all = true;
      for (const auto& w : sessions_) {
        if (auto s = w.lock(); s && !s->idle()) all = false;
      }
      idle->set_value(all);
    });
    if (done.wait_until(until) != std::future_status::ready || done.get()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int BrowserApp::wait_for_exit() {
  std::unique_lock lock(exit_mutex_);
  // The predicate is tested before waiting, so an exit requested earlier returns at once and a
  // spurious wake-up does not.
  exit_cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

}  // namespace zul::shell
