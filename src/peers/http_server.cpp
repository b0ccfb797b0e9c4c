/*
 * Accepts HTTP connections from peers and turns their POST requests into desktop notices.
 * NotificationService::start binds the port, then Core's accept loop gives each admitted
 * connection a Session, which judges the head, reads the body, calls a handler and replies.
 * Handlers queue notices that one worker shows in order. The acceptor runs on Core's strand and
 * each Session on its socket's own; the session table and stop flags are guarded by Core's mutex.
 * Shutdown closes the acceptor and asks sessions to finish, and the done future becomes ready once
 * accepting has ended and the last Session is destroyed.
 */
#include "src/peers/http_server.h"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "src/connect/wexo_manager.h"
#include "src/core/json_limits.h"
#include "src/core/log.h"
#include "src/core/notification.h"
#include "src/core/record_limiter.h"
#include "src/core/runtime.h"
#include "src/peers/notification_slot.h"

namespace zul {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "zul_client_lib::http_server";
constexpr std::size_t kHeaderLimit = 8192;
// A source outside the allowed ranges waits at most this long, even when the configured request
// deadline is longer.
constexpr std::chrono::milliseconds kRefusedDeadline{2000};

std::shared_ptr<spdlog::logger> logger() {
  return log::target(kLogTarget);
}

// Every record a peer can cause goes through its source's share: a burst of nudges from one
// address must not push everything else out of the log.
template <class... Args>
void peer_record(spdlog::level::level_enum level, const asio::ip::address& source,
                 fmt::format_string<Args...> format, Args&&... args) {
  log::outside_record(logger(), level, "本地通知服务", log::record_source(source), format,
                      std::forward<Args>(args)...);
}

std::optional<std::string> parse_or_warn(const asio::ip::address& source, std::string_view path,
                                         const Error& e) {
  peer_record(spdlog::level::warn, source, "本地通知服务收到无法解析的 JSON（{}）：{}", path,
              e.message());
  return std::nullopt;
}

// Notices go to the desktop one after another, in the order they arrived: the worker pool
// would run two at once and could show a message before the nudge that came first.
struct NoticeQueue {
  std::mutex mutex;  // guards the rest
  std::deque<std::pair<AppHandlePtr, PeerNotice>> waiting;
  bool draining = false;
};

NoticeQueue& notice_queue() {
  static auto* q = new NoticeQueue;  // outlives every worker that may still drain it
  return *q;
}

// Starts a worker only when none is draining, so at most one runs at a time; a notice arriving
// meanwhile is just queued for the running one.
void notify_later(const AppHandlePtr& app, PeerNotice notice) {
  auto& q = notice_queue();
  {
    std::lock_guard lock(q.mutex);
    q.waiting.emplace_back(app, std::move(notice));
    if (q.draining) return;
    q.draining = true;
  }
  // The reply does not wait for the desktop to show it.
  Runtime::get().spawn([&q] {
    for (;;) {
      std::pair<AppHandlePtr, PeerNotice> next;
      {
        std::lock_guard lock(q.mutex);
        // Emptiness is checked and draining cleared under one lock: a notice added just before is
        // seen here, one added just after starts a new worker. In two steps, a notice could be
        // left waiting with no worker to show it.
        if (q.waiting.empty()) {
          q.draining = false;
          return;
        }
        next = std::move(q.waiting.front());
        q.waiting.pop_front();
      }
      // Called without the lock, so requests can queue more notices while the desktop is slow.
      notify_peer(next.first, next.second);
    }
  });
}

// The address as the device list writes it: an IPv4-mapped IPv6 address by its IPv4 part.
std::string plain_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// ---- routes ---------------------------------------------------------------------------------

using Route = NotificationRoute;

Route route_of(std::string_view target) {
  return notification_route_of(target);
}

// Anything but Tap reads as a private message; on_header has turned Route::None away before it
// asks.
std::string_view kind_of(Route r) {
  return r == Route::Tap ? "拍一拍" : "私信";
}

}  // namespace

// ---- source rule ----------------------------------------------------------------------------

bool Ipv4Range::contains(const asio::ip::address_v4& a) const {
  if (prefix == 0) return true;
  // Shifting a 32-bit value by 32 is undefined, so prefixes from 32 up take the full mask
  // directly. For 16, 0xFFFFFFFF >> 16 is 0x0000FFFF, and its complement 0xFFFF0000 compares the
  // upper two bytes.
  std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (a.to_uint() & mask) == (network.to_uint() & mask);
}

std::vector<Ipv4Range> default_allowed_sources() {
  return {{asio::ip::make_address_v4("127.0.0.0"), 8},
          {asio::ip::make_address_v4("172.23.0.0"), 16}};
}

bool is_allowed_source(const asio::ip::address& source, std::span<const Ipv4Range> allowed) {
  asio::ip::address_v4 v4;
  if (source.is_v4()) {
    v4 = source.to_v4();
  } else {
    auto bytes = source.to_v6().to_bytes();
    for (std::size_t i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
    bool compatible = bytes[10] == 0 && bytes[11] == 0;
    if (!mapped && !compatible) return false;
    v4 = asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  for (const auto& range : allowed) {
    if (range.contains(v4)) return true;
  }
  return false;
}

bool is_allowed_source(const asio::ip::address& source) {
  static const std::vector<Ipv4Range> ranges = default_allowed_sources();
  return is_allowed_source(source, ranges);
}

// ---- bodies and handlers ----------------------------------------------------------------------

std::string cut_notice_text(std::string_view text, std::size_t limit, bool& cut) {
  cut = text.size() > limit;
  if (!cut) return std::string(text);
  // text[end] is readable because the text is longer than limit. With limit 4 and the five bytes
  // of "ab私", bytes 4 and 3 are continuation bytes and byte 2 starts the character, so "ab" is
  // left.
  std::size_t end = limit;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The name a peer sends is only a claim, so the label prefers the name the lookup gives for the
// address and shows a differing claim beside it. Loopback sources are not looked up; they, and
// addresses without a member name, get the suffix. The bare claim is used only for a source that
// is not loopback when there is no lookup at all.
std::string sender_label(const asio::ip::address& source, std::string_view claimed,
                         const MemberLookup& members) {
  const std::string address = plain_address(source);
  std::optional<std::string> member;
  if (!source.is_loopback() && members) member = members(address);
  if (member && !member->empty()) {
    if (*member == claimed) return *member;
    return fmt::format("{}（自称 {}）", *member, claimed);
  }
  if (!members && !source.is_loopback()) return std::string(claimed);
  return fmt::format("{}（来自本机，非网络成员）", claimed);
}

unsigned handle_tap(const asio::ip::address& source, const AppHandlePtr& app, std::string_view body,
                    const MemberLookup& members) {
  auto tap = read_tap_body(body);
  if (!tap) {
    parse_or_warn(source, "/tap", tap.error());
    return 400;
  }
  // A blank name is answered with 200 and shows nothing, unlike a private message, where it is a
  // 400.
  if (!tap->device_name || is_blank(*tap->device_name)) return 200;
  const std::string& name = *tap->device_name;
  peer_record(spdlog::level::info, source, "收到来自 {} ({}) 的拍一拍通知", name,
              source.to_string());
  bool cut = false;
  // Cut after member name and claim are joined, so the limit covers both together; the fixed words
  // of the notice come on top.
  auto label = cut_notice_text(sender_label(source, name, members), kNoticeTextLimit, cut);
  notify_later(app,
               PeerNotice{"tap", plain_address(source), "拍一拍通知", label + " 拍了拍你", cut});
  return 200;
}

unsigned handle_private_message(const asio::ip::address& source, const AppHandlePtr& app,
                                std::string_view body, const MemberLookup& members) {
  auto msg = read_private_message_body(body);
  if (!msg) {
    parse_or_warn(source, "/private_message", msg.error());
    return 400;
  }
  // Both fields are checked before anything is logged or queued, so a message lacking either one
  // has no effect beyond its 400.
  if (!msg->device_name || is_blank(*msg->device_name)) return 400;
  if (!msg->message || is_blank(*msg->message)) return 400;
  const std::string& name = *msg->device_name;
  peer_record(spdlog::level::info, source, "收到来自 {} ({}) 的私信通知", name, source.to_string());
  bool name_cut = false;
  bool text_cut = false;
  auto label = cut_notice_text(sender_label(source, name, members), kNoticeTextLimit, name_cut);
  auto text = cut_notice_text(*msg->message, kNoticeTextLimit, text_cut);
  // Added after the cut, so a shortened text can be three bytes longer than kNoticeTextLimit. A
  // shortened name gets no mark, only the flag in the notice.
  if (text_cut) text += "…";
  notify_later(app, PeerNotice{"message", plain_address(source), "私信来自 " + label,
                               std::move(text), name_cut || text_cut});
  return 200;
}

// ---- the server -------------------------------------------------------------------------------

namespace {
class Session;
}

// State shared by the service handle, the accept loop and the sessions. A Session owns a pointer
// to Core while the table holds weak ones back, so they form no cycle. Member order matters:
// strand is built before the acceptor and timer that run on it, and done_promise before the future
// taken from it.
struct NotificationService::Core : std::enable_shared_from_this<NotificationService::Core> {
  Core(asio::io_context& io, AppHandlePtr app, NotificationServiceOptions options)
      : io(io),
        app(std::move(app)),
        options(std::move(options)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        retry(strand),
        done(done_promise.get_future().share()) {}

  void do_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  void begin_stop();
  void accept_ended();
  void session_ended(std::uint64_t id);
  void finish_if_done();  // requires mutex

  asio::io_context& io;
  AppHandlePtr app;
  const NotificationServiceOptions options;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's and retry's
  tcp::acceptor acceptor;
  asio::steady_timer retry;

  struct Entry {
    std::weak_ptr<Session> session;
    bool refused_source;
  };
  std::mutex
      mutex;  // guards sessions, refused, next_id, accepting, stopping, finished, done_promise
  std::map<std::uint64_t, Entry> sessions;
  std::size_t refused = 0;  // sessions from a refused source
  std::uint64_t next_id = 0;
  bool accepting = true;
  bool stopping = false;
  bool finished = false;
  std::promise<void> done_promise;
  std::shared_future<void> done;
};

namespace {

using Core = NotificationService::Core;

http::response<http::empty_body> empty_reply(unsigned status, unsigned version) {
  http::response<http::empty_body> res{static_cast<http::status>(status), version};
  // The methods and headers a peer may use; no Access-Control-Allow-Origin, so no web page is
  // ever allowed to read or send.
  res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type");
  return res;
}

http::response<http::string_body> text_reply(unsigned status, unsigned version,
                                             std::string reason) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(reason);
  return res;
}

// One connection: waits for a request, admits it on its head, reads the body, replies, and
// repeats while the peer keeps the connection open. Every step runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // deadline_ uses the socket's executor, so its handler cannot run alongside the socket's.
  // refused_source_ reads core_ and remote_, which must stay declared before it.
  Session(std::shared_ptr<Core> core, std::uint64_t id, tcp::socket socket,
          asio::ip::address remote)
      : core_(std::move(core)),
        id_(id),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        remote_(std::move(remote)),
        refused_source_(!is_allowed_source(remote_, core_->options.allowed_sources)) {}
  // Pending handlers hold shared pointers, so this runs once the last of them is gone. It locks
  // Core's mutex, so the last reference must not be dropped by a thread that holds it.
  ~Session() { core_->session_ended(id_); }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // first.
  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->next_request(); });
  }

  // Asked by the shutdown: an idle connection closes now, a busy one after its reply.
  void request_stop() {
    // The caller is on the acceptor's strand; posting moves the change to the socket's strand, the
    // only place these unguarded flags are touched.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stop_requested_ = true;
      if (self->idle_) self->close();
    });
  }

 private:
  const NotificationServiceOptions& options() const { return core_->options; }

  // Begins one request cycle, for a new connection and again after a kept-alive reply. The
  // deadline starts here, so idle time counts against it. Setting the new expiry cancels the
  // previous wait, whose handler then sees an error and does nothing.
  void next_request() {
    if (stop_requested_ || closed_) return close();
    // A refused source gets its answer and no more: a short wait, one request.
    deadline_.expires_after(refused_source_ ? std::min(options().request_deadline, kRefusedDeadline)
                                            : options().request_deadline);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
    // A parser takes a single message, so each request gets a new one; buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // judged from the head below, then set for the body
    // Bytes already buffered have left the socket, so waiting for it to turn readable could last
    // until the deadline.
    if (buffer_.size() > 0) return read_header();
    idle_ = true;
    // Waits for readability without reading, so while idle_ is set no byte of a request has been
    // taken and a stop may close at once.
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->idle_ = false;
                         if (ec || self->stop_requested_ || self->closed_) return self->close();
                         self->read_header();
                       });
  }

  void read_header() {
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->on_header(ec); });
  }

  // Judges the request before its body is read. Replies sent from here close the connection,
  // because unread body bytes would be taken for the next request; only a preflight without a
  // body, from an allowed source, may keep it open.
  void on_header(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return close();
    // A failed parse gives no dependable version, so the reply uses 11, meaning HTTP/1.1. A head
    // larger than kHeaderLimit ends here too.
    if (ec) return send(text_reply(400, 11, "bad request"), false);
    const auto& req = parser_->get();
    version_ = req.version();
    route_ = route_of(req.target());
    if (route_ == Route::None) return send(text_reply(404, version_, "not found"), false);
    const bool preflight = req.method() == http::verb::options;
    if (req.method() != http::verb::post && !preflight) {
      return send(text_reply(405, version_, "method not allowed"), false);
    }
    // Browsers send Origin with cross-origin POSTs and preflights, so both get 403 here; the
    // preflight branch below serves only OPTIONS requests without that header.
    if (req.find(http::field::origin) != req.end()) {
      peer_record(spdlog::level::warn, remote_, "已拒绝来自 {} 的带 Origin 头的{}请求",
                  remote_.to_string(), kind_of(route_));
      return send(text_reply(403, version_, "forbidden"), false);
    }
    if (preflight) {
      return send(empty_reply(204, version_), req.keep_alive() && !has_body() && !refused_source_);
    }
    // Comes after the route and method checks, so a refused source still gets 404 or 405 for
    // those; its body is not read.
    if (refused_source_) {
      peer_record(spdlog::level::warn, remote_, "已拒绝来自非允许地址 {} 的{}通知",
                  remote_.to_string(), kind_of(route_));
      return send(empty_reply(403, version_), false);
    }
    // A declared length over the limit is turned away unread. A chunked body declares none, so the
    // limit set next stops it during the read and on_body answers 413.
    if (auto length = parser_->content_length(); length && *length > options().body_limit) {
      return send(text_reply(413, version_, "payload too large"), false);
    }
    parser_->body_limit(options().body_limit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  bool has_body() const { return parser_->chunked() || parser_->content_length().value_or(0) > 0; }

  void on_body(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) {
      return send(text_reply(413, version_, "payload too large"), false);
    }
    if (ec) return send(text_reply(400, version_, "incomplete body"), false);
    const auto& req = parser_->get();
    unsigned status =
        route_ == Route::Tap
            ? handle_tap(remote_, core_->app, req.body(), options().members)
            : handle_private_message(remote_, core_->app, req.body(), options().members);
    // The body has been read in full, so even a handler's 400 can leave the connection open.
    send(empty_reply(status, version_), req.keep_alive());
  }

  template <class Body>
  void send(http::response<Body>&& res, bool keep_alive) {
    // async_write needs the message alive until it completes, so the completion handler shares
    // ownership of it.
    auto reply = std::make_shared<http::response<Body>>(std::move(res));
    // A stop seen by now makes this the last reply; one that arrives during the write is caught at
    // the top of next_request.
    reply->keep_alive(keep_alive && !stop_requested_);
    reply->prepare_payload();
    http::async_write(
        socket_, *reply,
        [self = shared_from_this(), reply](const boost::system::error_code& ec, std::size_t) {
          if (ec || !reply->keep_alive()) return self->close();
          self->next_request();
        });
  }

  // The deadline, a stop and a failed read can all lead here, so later calls do nothing.
  // Cancelling the timer and closing the socket end the pending operations, whose handlers then
  // release the Session.
  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<Core> core_;
  std::uint64_t id_;
  tcp::socket socket_;
  asio::steady_timer deadline_;  // bounds the current request's arrival and reply
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::ip::address remote_;
  bool refused_source_;
  Route route_ = Route::None;
  unsigned version_ = 11;
  bool idle_ = false;  // waiting for the first byte of a request
  bool stop_requested_ = false;
  bool closed_ = false;
};

// Conditions that can pass without help, such as a shortage of descriptors or a peer that left
// before it was accepted. Any other error ends the accept loop.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

}  // namespace

// Each accepted socket gets a strand of its own, so connections do not wait for one another, while
// on_accept runs on the acceptor's strand.
void Core::do_accept() {
  acceptor.async_accept(
      asio::make_strand(io),
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
        self->on_accept(ec, std::move(socket));
      });
}

// Every path must end in accept_ended, a timed retry or another do_accept. A path with none of
// them would leave accepting true and done would never become ready.
void Core::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  bool stop;
  {
    std::lock_guard lock(mutex);
    stop = stopping;
  }
  if (stop || ec == asio::error::operation_aborted) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return accept_ended();
  }
  if (ec) {
    if (transient_accept_error(ec)) {
      // With descriptors exhausted, an immediate retry would fail again at once and spin, so the
      // loop pauses 100 ms.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
        bool stop_now;
        {
          std::lock_guard lock(self->mutex);
          stop_now = self->stopping;
        }
        if (wait_ec || stop_now) return self->accept_ended();
        self->do_accept();
      });
      return;
    }
    logger()->warn("本地通知服务异常停止：{}", ec.message());
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return accept_ended();
  }

  // The source is judged before a slot is taken, so idle connections from a refused source
  // cannot hold the slots the peers need.
  boost::system::error_code remote_ec;
  auto remote = socket.remote_endpoint(remote_ec).address();
  std::shared_ptr<Session> session;
  // The endpoint cannot be read when the peer has already gone; then no Session is made and the
  // socket is closed below.
  if (!remote_ec) {
    const bool refused_source = !is_allowed_source(remote, options.allowed_sources);
    std::lock_guard lock(mutex);
    // Each kind of source has its own limit. refused counts a part of sessions, so the subtraction
    // cannot wrap: with 5 sessions, 2 of them refused, 3 count against max_connections.
    const bool room = refused_source ? refused < options.max_refused_connections
                                     : sessions.size() - refused < options.max_connections;
    if (room) {
      std::uint64_t id = next_id++;
      session = std::make_shared<Session>(shared_from_this(), id, std::move(socket), remote);
      sessions.emplace(id, Entry{session, refused_source});
      if (refused_source) ++refused;
    }
  }
  if (session) {
    session->start();
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);  // over the limit: the peer sees the connection end at once
  }
  do_accept();
}

// Runs on Core's strand, so it cannot fall between on_accept's stop check and the next do_accept.
// Closing the acceptor or cancelling retry makes the pending handler call accept_ended.
void Core::begin_stop() {
  // Strong references are gathered under the lock but released after it: dropping the last one
  // runs ~Session, which locks the same mutex.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    for (auto& [id, entry] : sessions) {
      if (auto s = entry.session.lock()) live.push_back(std::move(s));
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  for (auto& s : live) s->request_stop();
}

void Core::accept_ended() {
  std::lock_guard lock(mutex);
  accepting = false;
  finish_if_done();
}

void Core::session_ended(std::uint64_t id) {
  std::lock_guard lock(mutex);
  if (auto it = sessions.find(id); it != sessions.end()) {
    if (it->second.refused_source) --refused;
    sessions.erase(it);
  }
  finish_if_done();
}

// Called after each change that could be the last one. finished protects the promise, since a
// second set_value would throw.
void Core::finish_if_done() {
  if (accepting || !sessions.empty() || finished) return;
  finished = true;
  done_promise.set_value();
}

// Binds on the calling thread, so a port already in use comes back as an error; only the accept
// loop runs later, on the strand.
Result<std::shared_ptr<NotificationService>> NotificationService::start(
    asio::io_context& io, AppHandlePtr app, NotificationServiceOptions options) {
  const std::string bind_failed =
      "本地通知服务：无法绑定 " + std::to_string(options.port) + " 端口";
  // options is copied, not moved, because the resolver below still reads it.
  auto core = std::make_shared<Core>(io, std::move(app), options);

  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(
      options.bind_address, std::to_string(options.port),
      tcp::resolver::passive | tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (ec) return fail(Error(ec.message()).context(bind_failed));
  if (results.empty()) return fail(Error("could not resolve to any address").context(bind_failed));
  // The first address to get through all steps wins. Once ec is set the remaining steps are
  // skipped, so after the loop it is clear or holds the last address's error. The close lets the
  // acceptor be opened again after a failed try.
  for (const auto& entry : results) {
    core->acceptor.close(ec);
    ec.clear();
    core->acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(entry.endpoint(), ec);
    if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    return fail(Error(ec.message()).context(bind_failed));
  }
  // Read back from the socket, so a requested port of 0 gives the one the system chose.
  const std::uint16_t port = core->acceptor.local_endpoint(ec).port();
  asio::post(core->strand, [core] { core->do_accept(); });
  return std::shared_ptr<NotificationService>(new NotificationService(core, port, core->done));
}

NotificationService::~NotificationService() {
  shutdown();
}

// Returns at once; the stop itself runs on the strand, and the captured core stays alive for it
// even when the destructor is the caller. A second call finds stopping set and does nothing.
void NotificationService::shutdown() {
  asio::post(core_->strand, [core = core_] { core->begin_stop(); });
}

Status start_notification_service_in(NotificationServerSlot& slot, const AppHandlePtr& app,
                                     asio::io_context& io, NotificationServiceOptions options) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.starting || slot.task) return {};
    // Reserves the slot so the bind can run without its lock. A second caller meanwhile gets
    // success without learning the outcome; both results below clear the flag again.
    slot.starting = true;
  }
  // Built before options is moved into start.
  const std::string listen = options.bind_address + ":" + std::to_string(options.port);
  auto service = NotificationService::start(io, app, std::move(options));
  if (!service) {
    std::lock_guard lock(slot.mutex);
    slot.starting = false;
    return fail(service.error());
  }
  logger()->info("本地通知服务已启动，监听 {}", listen);
  std::lock_guard lock(slot.mutex);
  // This function also keeps the service alive: without a stored reference it would be destroyed
  // on return, and its destructor would stop it.
  slot.shutdown = [s = *service] { s->shutdown(); };
  slot.task = (*service)->done();
  slot.starting = false;
  return {};
}

Status start_notification_service(const AppHandlePtr& app, const AppState& state) {
  NotificationServiceOptions options;
  // The lookup keeps its own copy of the manager pointer and does not touch state later. With no
  // manager or no matching device it returns no name, and sender_label falls back to the suffixed
  // claim.
  options.members = [manager = state.engine_manager](const std::string& address) {
    std::optional<std::string> name;
    if (!manager) return name;
    for (const auto& device : manager->query_engine_info().other_devices) {
      if (device.ip == address) name = device.device_name;
    }
    return name;
  };
  return start_notification_service_in(*state.notification_server, app, Runtime::get().io(),
                                       std::move(options));
}

}  // namespace zul
