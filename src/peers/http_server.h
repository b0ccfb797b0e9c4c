// The local notification service: receives peers' nudges and private messages over plain HTTP
// on port 46285 and shows each accepted one as a desktop notification. It stores nothing and
// answers with a status and an empty body.
//
// Wire form (the sender in peer_messages.cpp follows it):
//   POST /tap              {"device_name": text}              or ["name"]
//   POST /private_message  {"device_name": text, "message": text}  or ["name", "message"]
//   OPTIONS on either path 204
// Admission, in order, once the request head has arrived and before any body byte is read:
//   unknown path 404, other method 405; an Origin header 403 (browsers always send one, peers
//   never do, so a web page in a local browser cannot raise a notification); OPTIONS 204; a
//   source outside the allowed ranges 403; a declared body over the limit 413.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/app_state.h"
#include "src/peers/notification_request.h"

namespace zul {

inline constexpr std::uint16_t kNotificationServicePort = 46285;
inline constexpr std::size_t kNotificationBodyLimit = 2097152;

struct Ipv4Range {
  boost::asio::ip::address_v4 network;
  unsigned prefix = 32;
  bool contains(const boost::asio::ip::address_v4& a) const;
};

// 127.0.0.0/8 (this machine) and 172.23.0.0/16 (the virtual network).
std::vector<Ipv4Range> default_allowed_sources();

// The source-address rule: an IPv4 address inside one of the ranges; an IPv4-mapped or
// IPv4-compatible IPv6 address is judged by its last 32 bits; any other IPv6 address is refused.
bool is_allowed_source(const boost::asio::ip::address& source, std::span<const Ipv4Range> allowed);
bool is_allowed_source(const boost::asio::ip::address& source);

// The device list's name of the member at an address, or nullopt when no member has it.
using MemberLookup = std::function<std::optional<std::string>(const std::string& address)>;

// How much of a peer's text a notice keeps: the rest is cut, and the notice says so.
inline constexpr std::size_t kNoticeTextLimit = 2048;

// The text cut to at most `limit` bytes, never inside a UTF-8 character.
std::string cut_notice_text(std::string_view text, std::size_t limit, bool& cut);

// The sender as a notice names it: the device list's name of the member at that address, with
// the name the request claims beside it when the two differ; a request from an address that no
// member has (this machine's own programs, over loopback) is marked as coming from this computer.
// Without a device list to ask, the claimed name alone.
std::string sender_label(const boost::asio::ip::address& source, std::string_view claimed,
                         const MemberLookup& members);

struct NotificationServiceOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = kNotificationServicePort;  // 0 picks a free port (tests)
  std::vector<Ipv4Range> allowed_sources = default_allowed_sources();
  std::size_t body_limit = kNotificationBodyLimit;
  // Connections served at once; further ones are closed as soon as they are accepted. The source
  // is judged at accept: connections from a refused source only ever take one of their own few
  // slots (they are answered 403 and closed), so they cannot crowd out the peers.
  std::size_t max_connections = 32;
  std::size_t max_refused_connections = 4;
  // Time for a whole request to arrive and its reply to leave, counted from the moment the
  // connection starts waiting for it; a slower sender is disconnected.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  // Who the members are; empty in tests that have no device list.
  MemberLookup members;
};

// The POST handlers, once the source is admitted and the body read whole: the reply status.
// An accepted message is logged and handed to notify_desktop without waiting for it.
unsigned handle_tap(const boost::asio::ip::address& source, const AppHandlePtr& app,
                    std::string_view body, const MemberLookup& members = {});
unsigned handle_private_message(const boost::asio::ip::address& source, const AppHandlePtr& app,
                                std::string_view body, const MemberLookup& members = {});

// One running service.
class NotificationService {
 public:
  // Binds and starts serving on the io_context. The error's outer message names the port.
  static Result<std::shared_ptr<NotificationService>> start(boost::asio::io_context& io,
                                                            AppHandlePtr app,
                                                            NotificationServiceOptions options);
  ~NotificationService();

  std::uint16_t port() const { return port_; }
  // Stops accepting, closes idle connections and lets requests in progress finish; done()
  // completes when the last connection has closed. Safe to call more than once, from any thread.
  void shutdown();
  std::shared_future<void> done() const { return done_; }

  struct Core;

 private:
  NotificationService(std::shared_ptr<Core> core, std::uint16_t port, std::shared_future<void> done)
      : core_(std::move(core)), port_(port), done_(std::move(done)) {}
  std::shared_ptr<Core> core_;
  std::uint16_t port_;
  std::shared_future<void> done_;
};

// Starts the service once per slot: a second start while one runs or is starting returns at once.
Status start_notification_service_in(NotificationServerSlot& slot, const AppHandlePtr& app,
                                     boost::asio::io_context& io,
                                     NotificationServiceOptions options);

// Binds the service's port and stores its shutdown signal and task in the state's slot; does
// nothing when the slot already holds a service.
Status start_notification_service(const AppHandlePtr& app, const AppState& state);

}  // namespace zul
