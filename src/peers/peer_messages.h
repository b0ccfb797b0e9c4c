// Area peers: what members do for each other: latency tests, nudges and private messages sent,
// and the local notification service that receives them.
//
// Peer messages: a nudge or a short private message sent as one HTTP request to the local
// notification service of another device on the virtual network. Nothing is queued or retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/app_handle.h"
#include "src/core/replies.h"

namespace zul {

inline constexpr std::uint16_t kPeerServicePort = 46285;
inline constexpr auto kPeerMessageTimeout = std::chrono::seconds(3);

struct PeerMessageOptions {
  std::uint16_t port = kPeerServicePort;
  // Connecting, sending and receiving the reply head together.
  std::chrono::milliseconds timeout = kPeerMessageTimeout;
};

// "拍一拍" for "/tap", "私信" for "/private_message", "点对点消息" otherwise.
std::string_view peer_message_label(std::string_view path);

// Whether the text is a dotted-quad IPv4 literal, the only peer address form the URL is built
// from (a peer's virtual address is always one).
bool is_ipv4_literal(std::string_view text);

// Sends the JSON body by POST to http://peer_ip:port/path and reports whether the peer accepted
// it (status 200 to 299). Never fails otherwise: every failure is in the result's error. An
// address that is not an IPv4 literal is refused before anything is sent.
CommandResult send_peer_message(const std::string& peer_ip, std::string_view path, const Json& body,
                                const PeerMessageOptions& options = {});

}  // namespace zul
