/*
 * Takes each received packet through its header checks, then relays it, answers it, writes it to
 * the adapter or uses it to move the connection to the server forward. handle drops stale packets,
 * gives those for other members to relay_forward, and splits the rest by their server flag into
 * server_handle and peer_handle. On the server side the order is handshake answer, session-key
 * upload, registration, and only then address, adapter and device list. Handlers work on one
 * snapshot of the device record, while lasting changes go into sh_, whose RSA slot and device list
 * have mutexes of their own. Peer packets use client_cipher_, server packets server_cipher_.
 */
#include "engine/handle/recv_data.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "engine/packet/icmp.h"
#include "engine/packet/ipv4.h"
#include "engine/proto/message.h"
#include "engine/protocol/compress.h"
#include "engine/protocol/control_packet.h"
#include "engine/protocol/utf8.h"
#include "engine/util/log.h"
#include "engine/util/thread.h"

namespace wexo {

namespace {

// The four loggers are function-local statics: each is looked up on its first use, and C++ makes
// that initialization happen once even when several channel threads arrive together.
std::shared_ptr<spdlog::logger> lg_server() {
  static auto l = log::target("wexo::handle::recv_data::server");
  return l;
}
std::shared_ptr<spdlog::logger> lg_recv() {
  static auto l = log::target("wexo::handle::recv_data");
  return l;
}
std::shared_ptr<spdlog::logger> lg_client() {
  static auto l = log::target("wexo::handle::recv_data::client");
  return l;
}
std::shared_ptr<spdlog::logger> lg_turn() {
  static auto l = log::target("wexo::handle::recv_data::turn");
  return l;
}

// Taken from the steady clock, so a change of the system time cannot stretch or shorten the
// interval that key_missing measures between two uploads.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string header_text(const EnginePacket& p) {
  auto h = p.head();
  return fmt::format("[{}]", fmt::join(h.begin(), h.end(), ", "));
}

// Reads one number of an RSA key as big-endian bytes without leading zeros, so an exponent of
// 65537 gives 01 00 01. The result is empty when the key has no such parameter. OpenSSL allocates
// the BIGNUM because bn starts as null, which makes this function its owner; BN_free accepts null,
// so the failure path needs no branch.
std::vector<std::uint8_t> bn_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  std::vector<std::uint8_t> out;
  if (EVP_PKEY_get_bn_param(key, name, &bn) == 1 && bn) {
    out.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
  }
  BN_free(bn);
  return out;
}

// The IPv4 multicast block is the one whose top four bits are 1110: 0xE0000001 >> 28 is 0xE, while
// 0xC0000001 >> 28 is 0xC and does not match.
bool is_multicast(std::uint32_t ip) {
  return (ip >> 28) == 0xE;
}

// A packet flagged as from the server counts only when it came on the server's own path: from
// the server's address and, over TCP, on a connection this engine opened to the server. Anything
// else (a peer, or a connection accepted on our own listener) could otherwise change the server
// route, the session key or the registration.
bool from_server_path(const RouteKey& key, const CurrentDeviceInfo& snapshot,
                      const ChannelContext& ctx) {
  if (!same_socket_addr(key.addr, snapshot.connect_server)) return false;
  // The address alone is not enough for UDP: a datagram that came in on a socket whose index is at
  // or past the main socket count is refused as well.
  if (key.protocol == ConnectProtocol::UDP) return key.index < ctx.main_socket_count();
  return ctx.is_server_connection(key);
}

// Who caused a record about a packet: its sender, loopback and one IPv6 /64 counting as one.
std::string source_of(const RouteKey& key) {
  return log::record_source(key.addr.address());
}

bool is_online_member(PeerDeviceList& list, std::uint32_t ip) {
  std::lock_guard lock(list.mu);
  auto it = list.devices.find(ip);
  // Status 0 is what update_device_list stores for a listed device whose low status byte is zero.
  // An address missing from the list counts as offline, so before the first list arrives nobody is
  // online.
  return it != list.devices.end() && it->second.status == 0;
}

}  // namespace

// The value wraps every 65,536 ms, about 65.5 seconds. Differences between two readings therefore
// mean something only over a short span, and callers have to deal with a later reading that is
// smaller.
std::uint16_t now_time16() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The cast keeps the low 16 bits: 65,636 ms becomes 100.
  return ms < 0 ? 0 : static_cast<std::uint16_t>(ms);
}

// Returns a copy, so the snapshot that handle works with stays valid after it resets the batch's
// own copy. Outside a batch each call loads the record again; inside one only the first call does,
// and the first call after a server packet.
CurrentDeviceInfo RecvDataHandler::current_device() {
  if (!in_batch_) return sh_->current_device->load();
  if (!batch_.snapshot) batch_.snapshot = sh_->current_device->load();
  return *batch_.snapshot;
}

// Within a batch only a run of packets from the same source on the same path is collapsed into one
// update. For the sources A, A, B, A the route table is updated three times, since just the last
// pair is remembered.
void RecvDataHandler::mark_read(ChannelContext& ctx, std::uint32_t ip, const RouteKey& key) {
  if (in_batch_) {
    if (batch_.read && batch_.read->first == ip && batch_.read->second == key) return;
    batch_.read.emplace(ip, key);
  }
  ctx.route_table().update_read_time(ip, key);
}

// Inside a batch the bytes of consecutive packets from one source are summed and metered together
// when the source changes. With 100 and 200 bytes from A and then 50 from B, the third call meters
// 300 for A and holds 50 for B. The last sum is still held in batch_ after the last packet and has
// to be metered when the batch ends.
void RecvDataHandler::count_down(ChannelContext& ctx, std::uint32_t ip, std::uint64_t n) {
  if (!in_batch_) {
    traffic_meter_add(ctx.down_traffic_meter(), ip, n);
    return;
  }
  if (batch_.count_bytes != 0 && batch_.count_ip != ip) {
    traffic_meter_add(ctx.down_traffic_meter(), batch_.count_ip, batch_.count_bytes);
    batch_.count_bytes = 0;
  }
  batch_.count_ip = ip;
  batch_.count_bytes += n;
}

void RecvDataHandler::handle(std::span<std::uint8_t> bytes, std::span<std::uint8_t> work,
                             const RouteKey& key, ChannelContext& ctx, std::size_t opened_len,
                             bool verified) {
  if (bytes.size() < kHeaderLen) return;
  // UDP datagrams are offered to the NAT upkeep before they are parsed, because a STUN answer
  // shares the socket with engine traffic but does not have the engine's header. One that it takes
  // ends here.
  if (key.protocol == ConnectProtocol::UDP && sh_->peer_nat &&
      sh_->peer_nat->stun_answer(key.index, key.addr, bytes))
    return;
  auto made = EnginePacket::make(bytes);
  if (!made) return;
  EnginePacket packet = *made;
  // An opened packet keeps its whole frame as room: an echo answered in place is encrypted
  // again there, tail and all.
  if (opened_len != 0 && !packet.set_data_len(opened_len)) return;
  if (!packet.ttl_acceptable()) {
    if (sh_->stale_log.allow())
      log::outside_record(lg_recv(), spdlog::level::warn, "引擎过时包", source_of(key),
                          "丢弃过时包:{} {}", header_text(packet), addr_text(key.addr));
    return;
  }
  // One snapshot serves the whole packet, so the address checks here and in the handlers agree
  // with each other even if another thread changes the record meanwhile.
  const auto snapshot = current_device();
  const std::uint32_t dst = packet.destination();
  // Besides the own address, both broadcast forms and multicast, destination 0 and the placeholder
  // are accepted here. Without them a packet sent to a member that has no virtual address yet
  // would be taken for someone else's and relayed.
  const bool for_us = dst == snapshot.virtual_ip.to_uint() || dst == 0xFFFFFFFF ||
                      dst == snapshot.broadcast_ip.to_uint() || is_multicast(dst) || dst == 0 ||
                      dst == kPlaceholderClient;
  // Relayed packets leave here, before the download count and before any decryption: their payload
  // belongs to another member.
  if (!for_us) {
    if (auto r = relay_forward(packet, key, ctx); !r)
      log::outside_record(lg_recv(), spdlog::level::err, "引擎转发失败", source_of(key),
                          "[{}]-{}-{}", current_thread_name(), addr_text(key.addr),
                          r.error().full());
    return;
  }
  // What arrived, as it arrived: header and cipher tail included, server packets too.
  count_down(ctx, packet.source(), bytes.size());
  Status r;
  if (packet.is_server()) {
    if (!from_server_path(key, snapshot, ctx)) {
      if (sh_->wrong_path_log.allow())
        log::outside_record(lg_server(), spdlog::level::warn, "引擎非服务端路径", source_of(key),
                            "route_key={},不是来源于服务端地址{}", debug_text(key),
                            addr_text(snapshot.connect_server));
      return;
    }
    r = server_handle(packet, key, ctx, snapshot);
    // The server packet may have changed addresses or status, so the next packet of the batch must
    // load the record again. This is done after a failure too, since a handler can fail after it
    // has already made changes.
    batch_.snapshot.reset();
  } else {
    // A nonzero opened_len is what tells peer_handle that the data is already plain and must not
    // be decrypted a second time.
    r = peer_handle(packet, work, key, ctx, snapshot, opened_len != 0, verified);
  }
  // Datagrams that fail to decrypt, from unknown senders, land here: anyone can send them.
  if (!r)
    log::outside_record(lg_recv(), spdlog::level::err, "引擎收包失败", source_of(key), "[{}]-{}-{}",
                        current_thread_name(), addr_text(key.addr), r.error().full());
}

// Brings a peer's packet to plain, unpacked form and then dispatches it by protocol. The path is
// marked as read only after decryption has succeeded, so a datagram that fails the cipher does not
// keep a route alive. Protocols and subtypes without a handler end as success, which keeps them
// out of the error log.
Status RecvDataHandler::peer_handle(EnginePacket& packet, std::span<std::uint8_t> work,
                                    const RouteKey& key, ChannelContext& ctx,
                                    const CurrentDeviceInfo& snapshot, bool opened, bool verified) {
  // With a network password every peer packet must be encrypted: an unencrypted one could be
  // injected by anyone who can reach the path, without knowing the password. (An opened packet
  // was decrypted and authenticated by the cipher pool.)
  if (!opened && !packet.is_encrypted() && client_cipher_.model() != CipherModel::None)
    return fail(Error::invalid_data("not encrypt"));
  if (!opened && packet.is_encrypted())
    if (auto s = decrypt_ipv4(client_cipher_, packet); !s) return s;
  // Any genuine packet keeps its path alive; only pings, pongs and punch responses teach a path.
  mark_read(ctx, packet.source(), key);
  if (packet.is_extension())
    if (auto s = decode_extension(packet, work); !s) return s;
  switch (packet.protocol()) {
    case Protocol::Control:
      return peer_control(packet, key, ctx, snapshot);
    case Protocol::IpTurn:
      if (packet.sub_type() == static_cast<std::uint8_t>(IpTurnProtocol::Ipv4))
        return peer_ipv4(packet, key, ctx, snapshot, verified && !packet.is_extension());
      return {};
    case Protocol::PeerTurn:
      return peer_turn(packet, key, ctx, snapshot);
    default:
      return {};
  }
}

// Without the NAT upkeep no address is known to be local, and the answer is false. UDP and TCP are
// told apart because the same address and port may be in use on one and not on the other.
bool RecvDataHandler::is_local_address(const RouteKey& key) const {
  return sh_->peer_nat &&
         sh_->peer_nat->is_local_address(key.protocol == ConnectProtocol::TCP, key.addr);
}

// Answers pings, punch requests and address requests on the path they came by, and learns routes
// from pings, pongs and punch responses. The payload is already decrypted here, so each answer has
// to be encrypted again with client_cipher_ before it is sent.
Status RecvDataHandler::peer_control(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                                     const CurrentDeviceInfo& snapshot) {
  auto cp = parse_control_packet(packet.sub_type(), packet.payload());
  if (!cp) return fail(cp.error());
  const std::uint32_t src = packet.source();
  const std::uint32_t own = snapshot.virtual_ip.to_uint();
  const std::uint8_t hops = packet.hop_count();
  // The answer keeps the body (a ping's time and epoch are echoed); the received bytes have no
  // room for a cipher tail, so it is built in a buffer of its own.
  auto answer = [&](HeaderStart start) -> Status {
    // The buffer is larger than the packet: the data length set below covers header and body only,
    // and the remaining kSendRoom bytes are what the cipher tail grows into.
    std::vector<std::uint8_t> buf(kHeaderLen + packet.payload().size() + kSendRoom, 0);
    auto out = *EnginePacket::make(buf);
    out.write_header(start, own, src);
    std::copy(packet.payload().begin(), packet.payload().end(), buf.begin() + kHeaderLen);
    (void)out.set_data_len(kHeaderLen + packet.payload().size());
    if (auto s = encrypt_ipv4(client_cipher_, out); !s) return s;
    return ctx.send_by_key(out.buffer(), key);
  };
  // Punching is off in relay mode, and a punch from one of our own sockets is our own echo.
  auto punch_allowed = [&] {
    return ctx.use_channel_type() != UseChannelType::Relay && !is_local_address(key);
  };
  switch (cp->kind) {
    case ControlKind::Ping:
      // A ping proves that the path works but gives no round-trip time, so it only fills a gap. A
      // route that a pong has already measured must not be replaced by an unmeasured one.
      ctx.route_table().add_route_if_absent(src, Route::from_key(key, hops, kRtUnmeasured));
      return answer(header_start::kPong);
    case ControlKind::Pong: {
      auto now = now_time16();
      // Both times are 16-bit milliseconds. Sent at 1000 and back at 1030 gives a round trip of
      // 30; sent at 65530 and back at 4, after the clock wrapped, would give a negative one, so
      // that pong is dropped and the route waits for the next.
      if (now < cp->time()) return {};
      ctx.route_table().add_route(src, Route::from_key(key, hops, now - cp->time()));
      return {};
    }
    case ControlKind::PunchRequest:
      log::outside_record(lg_client(), spdlog::level::info, "引擎打洞", source_of(key),
                          "PunchRequest={},source={}", debug_text(key), Ipv4(src).to_string());
      if (!punch_allowed()) return {};
      return answer(header_start::kPunchResponse);
    case ControlKind::PunchResponse:
      log::outside_record(lg_client(), spdlog::level::info, "引擎打洞", source_of(key),
                          "PunchResponse={},source={}", debug_text(key), Ipv4(src).to_string());
      // This is how a successful punch shows: the path it came on becomes a route.
      if (punch_allowed())
        ctx.route_table().add_route_if_absent(src, Route::from_key(key, hops, kRtUnmeasured));
      return {};
    case ControlKind::AddrRequest: {
      // The answer has room for an IPv4 address only; an IPv6 path (an IPv4-mapped one too)
      // gets none.
      const auto& a = key.addr.address();
      if (!a.is_v4()) return {};
      const Ipv4 seen = a.to_v4();
      // The body is six bytes: the IPv4 address under which this member sees the asker, then the
      // port with its high byte first. Port 0x1234 goes out as 0x12, 0x34.
      std::array<std::uint8_t, kHeaderLen + 6 + kSendRoom> buf{};
      auto out = *EnginePacket::make(buf);
      (void)out.set_data_len(kHeaderLen + 6);
      out.write_header(header_start::kAddrResponse, own, src);
      const auto ip = seen.to_bytes();
      std::copy(ip.begin(), ip.end(), buf.begin() + kHeaderLen);
      buf[kHeaderLen + 4] = static_cast<std::uint8_t>(key.addr.port() >> 8);
      buf[kHeaderLen + 5] = static_cast<std::uint8_t>(key.addr.port());
      if (auto s = encrypt_ipv4(client_cipher_, out); !s) return s;
      return ctx.send_by_key(out.buffer(), key);
    }
    default:
      return {};
  }
}

// Handles the exchange of punch descriptions between two members, which travels through the
// server. A description marked as a reply is handed to the NAT upkeep and not answered, which ends
// the exchange after one round; any other is answered with this member's own description.
Status RecvDataHandler::peer_turn(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                                  const CurrentDeviceInfo& snapshot) {
  if (ctx.use_channel_type() == UseChannelType::Relay) return {};
  const std::uint32_t src = packet.source();
  if (packet.sub_type() != static_cast<std::uint8_t>(PeerTurnProtocol::Punch)) {
    if (sh_->turn_log.allow())
      log::outside_record(lg_client(), spdlog::level::warn, "引擎转发协议", source_of(key),
                          "不支持的转发协议 {},source:{}", packet.sub_type(),
                          Ipv4(src).to_string());
    return {};
  }
  // A punch description decides where this member sends datagrams: take it only as the server
  // relays it, from a member the server lists as online.
  if (!from_server_path(key, snapshot, ctx) || !is_online_member(*sh_->device_list, src)) {
    // fetch_add returns the value before the addition, so the added 1 makes the logged number
    // include this packet.
    const auto n = sh_->punch_dropped.fetch_add(1) + 1;
    lg_client()->debug("punch info from {} on {} dropped ({} so far)", Ipv4(src).to_string(),
                       debug_text(key), n);
    return {};
  }
  auto info = parse_punch_info(packet.payload());
  if (!info) return fail(Error::other("PunchInfo " + info.error().message));
  if (!sh_->peer_nat) return {};
  if (info->reply) {
    sh_->peer_nat->punch_offer(src, *info, false);
    return {};
  }
  // The whole answer is built and encrypted before the offer is handed over, so an encoding or
  // cipher error returns before punch_offer has been called.
  PunchInfo own = sh_->peer_nat->own_punch_info();
  own.reply = true;
  auto body = own.encode();
  if (!body) return fail(Error::other("punch_reply " + body.error().message));
  std::vector<std::uint8_t> buf(body->size() + kBareHeaderBufLen, 0);
  auto out = packet_new_encrypt(buf);
  if (!out) return fail(out.error());
  out->write_header(header_start::kPeerTurnPunch, snapshot.virtual_ip.to_uint(), src);
  if (auto s = out->set_payload(*body); !s) return s;
  if (auto s = encrypt_ipv4(client_cipher_, *out); !s) return s;
  // The answer goes out only when the NAT upkeep takes the offer. It is sent on the path the
  // request came by, which the check above has shown to be the server's, so the server carries it
  // on to the peer.
  if (!sh_->peer_nat->punch_offer(src, *info, true)) return {};
  return ctx.send_by_key(out->buffer(), key);
}

// Decides what becomes of a peer's IPv4 packet: an echo request for this member is answered
// without the adapter, packets for this member or a group go to the adapter, and the rest go there
// only if an entry of out_ips covers the destination. What matches nothing is dropped without an
// error.
Status RecvDataHandler::peer_ipv4(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                                  const CurrentDeviceInfo& snapshot, bool verified) {
  auto v = ipv4_view_parse(packet.payload());
  if (!v) return fail(v.error());
  const std::uint32_t ip_dst = ipv4_destination(*v);
  const std::uint32_t broadcast = snapshot.broadcast_ip.to_uint();
  // The address inside the IPv4 packet is tested, not the engine header's: the two can differ, as
  // they do when a packet is meant for a network behind this member.
  const bool group = ip_dst == 0xFFFFFFFFu || (ip_dst >> 28) == 0xE || ip_dst == broadcast;
  // An echo request to a broadcast or multicast address is not answered here: answering would
  // let one packet make every member reply at once.
  if (ipv4_protocol(*v) == IpProtocol::Icmp && ip_dst == packet.destination() && !group) {
    auto icmp = icmp_view(ipv4_payload(*v));
    if (!icmp) return fail(icmp.error());
    if (icmp_kind(*icmp) == IcmpKind::EchoRequest) {
      // ICMP type 0 is the echo reply. The request's identifier, sequence number and data stay
      // where they are, which lets the sender match the answer; only the type changes, so the ICMP
      // checksum must be computed anew.
      icmp->set_type(0);
      icmp_update_checksum(*icmp);
      const std::uint32_t src = packet.source(), dst = packet.destination();
      // Source and destination are swapped in both the inner IPv4 header and the engine header.
      // The two old values were read beforehand, because the first set call overwrites one of
      // them.
      ipv4_set_source(*v, dst);
      ipv4_set_destination(*v, src);
      ipv4_update_checksum(*v);
      packet.set_source(dst);
      packet.set_destination(src);
      // The answer is encrypted in the received frame itself. This works because the packet still
      // spans its whole frame, including the space that the request's cipher tail took up.
      if (auto s = encrypt_ipv4(client_cipher_, packet); !s) return s;
      return ctx.send_by_key(packet.buffer(), key);
    }
  }
  if (ip_dst == packet.destination() || group || ip_dst == 0) {
    return write_to_tun(*sh_->tun_device, packet.payload(), verified);
  }
  // The first entry that covers the destination decides, since the body returns in every case.
  // With mask 0xFFFFFF00 and dest 0xC0A80100, destination 0xC0A80107 masks to dest and matches,
  // while 0xC0A80207 does not.
  for (const auto& out : sh_->out_ips) {
    if ((ip_dst & out.mask) != out.dest) continue;
    auto payload = ipv4_payload(*v);
    const IpProtocol proto = ipv4_protocol(*v);
    // 8 and 20 bytes are the smallest UDP and TCP headers. The size check must come before the
    // port is read from payload[2] and payload[3].
    if (proto == IpProtocol::Udp && payload.size() < 8) return {};
    if (proto == IpProtocol::Tcp && payload.size() < 20) return {};
    // Forwarded into the local network, such a packet would land on our own engine sockets.
    if ((proto == IpProtocol::Udp || proto == IpProtocol::Tcp) && sh_->peer_nat) {
      // In UDP and TCP alike, the destination port is the second 16-bit field of the header, high
      // byte first: bytes 0x1F 0x90 give 8080.
      const SocketAddr to(Ipv4(ip_dst), static_cast<std::uint16_t>((payload[2] << 8) | payload[3]));
      if (proto == IpProtocol::Udp ? sh_->peer_nat->is_local_udp(to)
                                   : sh_->peer_nat->is_local_tcp(to))
        return {};
    }
    return write_to_tun(*sh_->tun_device, packet.payload(), verified);
  }
  return {};
}

// Handles a packet that handle has already matched to the server's own path. The handshake answer
// and the missing-key notice are taken before decryption, because both can arrive while the server
// does not hold the session key; everything after them must decrypt with server_cipher_ or is
// refused.
Status RecvDataHandler::server_handle(EnginePacket& packet, const RouteKey& key,
                                      ChannelContext& ctx, const CurrentDeviceInfo& snapshot) {
  mark_read(ctx, packet.source(), key);
  const auto proto = packet.protocol();
  if (proto == Protocol::Service &&
      packet.sub_type() == static_cast<std::uint8_t>(ServiceProtocol::HandshakeResponse))
    return handshake_response(packet, key, ctx);
  if (proto == Protocol::Error &&
      packet.sub_type() == static_cast<std::uint8_t>(ErrorCode::KeyMissing))
    return key_missing(key, ctx);
  if (auto s = decrypt_ipv4(server_cipher_, packet); !s) return s;
  switch (proto) {
    case Protocol::Service:
      return service_packet(packet, key, ctx, snapshot);
    case Protocol::Error:
      return error_packet(packet, key, ctx);
    case Protocol::Control:
      return control_packet(packet, key, ctx, snapshot);
    case Protocol::IpTurn: {
      if (packet.sub_type() == static_cast<std::uint8_t>(IpTurnProtocol::Ipv4)) {
        auto v = ipv4_view_parse(packet.payload());
        if (!v) return fail(v.error());
        // IPv4 sent by the server itself is let through to the adapter only as ICMP for this
        // member's own address, and by the type check below only as an echo reply. Other traffic
        // is dropped without an error.
        if (ipv4_protocol(*v) != IpProtocol::Icmp ||
            ipv4_destination(*v) != snapshot.virtual_ip.to_uint())
          return {};
        auto payload = ipv4_payload(*v);
        // 8 bytes is the ICMP header; the check also covers the read of the type byte that
        // follows.
        if (payload.size() < 8) return fail(Error::invalid_data("icmp too short"));
        if (payload[0] != 0) return {};
        return write_to_tun(*sh_->tun_device, packet.payload());
      }
      if (packet.sub_type() == static_cast<std::uint8_t>(IpTurnProtocol::WireGuardIpv4) &&
          sh_->config_info.allow_wire_guard)
        return write_to_tun(*sh_->tun_device, packet.payload());
      return {};
    }
    default:
      return {};
  }
}

// Continues the connection after the server's first answer. Without a server cipher it goes
// straight to registration. With one, the session key is sent encrypted under the server's RSA
// key: at once if that key is already held and its fingerprint is the same, or after the owner's
// consent if it is the first. Registration then waits for SecretHandshakeResponse.
Status RecvDataHandler::handshake_response(EnginePacket& packet, const RouteKey& key,
                                           ChannelContext& ctx) {
  auto resp = parse_handshake_response(packet.payload());
  if (!resp) return fail(Error::other("HandshakeResponse " + resp.error().message));
  lg_server()->info("握手响应:{},{}", debug_text(key), resp->text());
  sh_->handshaker.note_answer();
  ctx.set_server_route_key(key);
  if (server_cipher_.model() == CipherModel::None) {
    // A public key that cannot be read is no error in this mode, since nothing will be encrypted
    // with it.
    if (auto rsa = rsa_cipher_new(resp->public_key)) {
      std::lock_guard lock(sh_->rsa_cipher->mu);
      sh_->rsa_cipher->cipher = std::move(*rsa);
    }
    // The engine goes on to registration only when the owner accepts the server.
    if (!sh_->callback->handshake(HandshakeInfo{std::nullopt, std::nullopt, resp->version}))
      return {};
    return register_to_server(sh_->current_device->load(), ctx, key);
  }
  auto session_key = cipher_key(server_cipher_);
  {
    // A unique_lock rather than a lock_guard, because both branches release it early: no callback
    // and no send runs while the slot is locked.
    std::unique_lock lock(sh_->rsa_cipher->mu);
    if (sh_->rsa_cipher->cipher) {
      const auto& pinned = *sh_->rsa_cipher->cipher;
      if (pinned.finger() != resp->key_finger) {
        lg_server()->warn("拒绝服务端密钥对变化,原指纹:{}，新指纹:{}，addr:{}", pinned.finger(),
                          resp->key_finger, debug_text(key));
        // Told, so that the owner stops waiting for a registration that cannot come.
        auto why = fmt::format("拒绝服务端密钥对变化,原指纹:{}，新指纹:{}", pinned.finger(),
                               resp->key_finger);
        // pinned refers into the locked slot, so the message is put together before the unlock and
        // pinned is not touched after it.
        lock.unlock();
        sh_->callback->error(ErrorInfo{ErrorType::ServerKeyChanged, std::move(why), std::nullopt});
        return {};
      }
      auto p = secret_handshake_request_packet(pinned, sh_->config_info.token, session_key);
      lock.unlock();
      if (!p) return fail(p.error());
      return ctx.send_by_key(*p, key);
    }
  }
  auto rsa = rsa_cipher_new(resp->public_key);
  if (!rsa) return fail(rsa.error());
  // The fingerprint computed from the received key must equal the one the server states. On a
  // mismatch the owner is not asked and no session key is sent.
  if (rsa->finger() != resp->key_finger) {
    lg_server()->info("服务端密钥和指纹不匹 配拒绝握手,指纹1:{}，指纹2:{}", rsa->finger(),
                      resp->key_finger);
    return {};
  }
  HandshakeInfo info{RsaPublicKey{bn_bytes(rsa->key(), OSSL_PKEY_PARAM_RSA_N),
                                  bn_bytes(rsa->key(), OSSL_PKEY_PARAM_RSA_E)},
                     resp->key_finger, resp->version};
  lg_server()->info("加密握手请求:{}", debug_text(info));
  // The owner sees modulus, exponent, fingerprint and version before the session key leaves; a
  // refusal stops here with nothing sent and nothing kept.
  if (!sh_->callback->handshake(info)) return {};
  auto p = secret_handshake_request_packet(*rsa, sh_->config_info.token, session_key);
  if (!p) return fail(p.error());
  if (auto s = ctx.send_by_key(*p, key); !s) return s;
  // The key is stored only after the send has succeeded. If the send fails the slot stays empty,
  // and the next handshake answer goes through the check and the owner's consent again.
  std::lock_guard lock(sh_->rsa_cipher->mu);
  sh_->rsa_cipher->cipher = std::move(*rsa);
  return {};
}

// Sends the session key again when the server reports that it has none. Without a stored RSA key
// there is nothing to encrypt it with, so nothing is sent until a handshake has filled the slot.
Status RecvDataHandler::key_missing(const RouteKey& key, ChannelContext& ctx) {
  std::lock_guard lock(sh_->rsa_cipher->mu);
  if (!sh_->rsa_cipher->cipher) return {};
  auto last = sh_->up_key_time.load();
  auto now = now_ns();
  // At most one upload per second, however many reminders arrive: with the last upload at 5.0 s, a
  // reminder at 5.4 s is ignored and one at 6.0 s is served.
  if (now - last < 1'000'000'000LL) return {};
  // The time is recorded before the packet is built, so an attempt that fails also uses up its
  // second.
  if (!sh_->up_key_time.compare_exchange_strong(last, now)) return {};
  if (server_cipher_.model() == CipherModel::None) return {};
  lg_server()->info("上传密钥到服务端:{}", debug_text(key));
  auto p = secret_handshake_request_packet(*sh_->rsa_cipher->cipher, sh_->config_info.token,
                                           cipher_key(server_cipher_));
  if (!p) return fail(p.error());
  return ctx.send_by_key(*p, key);
}

Status RecvDataHandler::service_packet(EnginePacket& packet, const RouteKey& key,
                                       ChannelContext& ctx, const CurrentDeviceInfo& snapshot) {
  switch (static_cast<ServiceProtocol>(packet.sub_type())) {
    case ServiceProtocol::RegistrationResponse:
      return registration_response(packet, key, ctx, snapshot);
    case ServiceProtocol::PushDeviceList: {
      auto list = parse_device_list(packet.payload());
      if (!list) return fail(Error::other("PushDeviceList " + list.error().message));
      update_device_list(list->device_info_list, list->epoch);
      return {};
    }
    case ServiceProtocol::SecretHandshakeResponse:
      lg_server()->info("SecretHandshakeResponse");
      // The record is loaded afresh instead of using the packet's snapshot, because
      // register_to_server decides by the status whether a registration is still wanted.
      return register_to_server(sh_->current_device->load(), ctx, key);
    default:
      lg_server()->warn("service_packet::Protocol::Unknown = {}", header_text(packet));
      return {};
  }
}

// Applies the address that the server assigned, in a fixed order: check the values, ask the owner,
// add the gateway route, report the public address, store the record, rebuild the adapter if the
// addresses changed, then publish the device list and success. A bad address or the owner's
// refusal stops before the first change.
Status RecvDataHandler::registration_response(EnginePacket& packet, const RouteKey& key,
                                              ChannelContext& ctx,
                                              const CurrentDeviceInfo& snapshot) {
  auto resp = parse_registration_response(packet.payload());
  if (!resp) return fail(Error::other("RegistrationResponse " + resp.error().message));
  if (auto problem = registration_address_problem(resp->virtual_ip, resp->virtual_netmask)) {
    // Nothing is configured from such an answer: no route, no adapter, no address.
    ErrorInfo e{ErrorType::InvalidIp, "注册响应无效：" + *problem, std::nullopt};
    lg_server()->error("{}", debug_text(e));
    sh_->callback->error(e);
    return {};
  }
  RegisterInfo info{Ipv4(resp->virtual_ip), Ipv4(resp->virtual_netmask),
                    Ipv4(resp->virtual_gateway)};
  lg_server()->info("注册成功：{}", debug_text(info));
  if (!sh_->callback->register_(info)) return {};
  // The gateway address becomes reachable over the path this answer came by, one hop away. An
  // existing route is kept, since this one has no measured time.
  ctx.route_table().add_route_if_absent(resp->virtual_gateway,
                                        Route::from_key(key, 1, kRtUnmeasured));
  const bool tcp = key.protocol == ConnectProtocol::TCP;
  const auto public_port = static_cast<std::uint16_t>(resp->public_port);
  if (tcp) lg_server()->info("更新公网tcp端口 {}", public_port);
  if (sh_->peer_nat)
    sh_->peer_nat->server_report(tcp, key.index, Ipv4(resp->public_ip), public_port, tcp);
  auto cur = sh_->current_device->load();
  CurrentDeviceInfo next;
  // The new record is built from cur on every attempt, so only the address fields and the status
  // are replaced and the other fields are carried over.
  do {
    next = cur;
    next.virtual_ip = info.virtual_ip;
    next.virtual_netmask = info.virtual_netmask;
    next.virtual_gateway = info.virtual_gateway;
    // Address 0x0A000005 with mask 0xFFFFFF00 gives network 0x0A000000, and with the inverted mask
    // set, broadcast 0x0A0000FF.
    next.virtual_network = Ipv4(resp->virtual_ip & resp->virtual_netmask);
    next.broadcast_ip = Ipv4(resp->virtual_ip | ~resp->virtual_netmask);
    next.status = ConnectStatus::Connected;
  } while (!sh_->current_device->compare_exchange(cur, next));
  // Compared with the snapshot from before the update, as the record itself already holds the new
  // values. When address, gateway and netmask are all the same, as after a reconnect that got its
  // old address back, the running adapter is left alone.
  if (info.virtual_ip != snapshot.virtual_ip || info.virtual_gateway != snapshot.virtual_gateway ||
      info.virtual_netmask != snapshot.virtual_netmask) {
    if (!snapshot.virtual_ip.is_unspecified())
      lg_server()->info("ip发生变化,old:{},response={}", debug_text(snapshot), resp->debug());
    DeviceConfig dc{in_ips_route_pairs(sh_->in_ips),
                    sh_->config_info.device_name,
                    sh_->config_info.mtu,
                    info.virtual_ip,
                    info.virtual_netmask,
                    info.virtual_gateway,
                    next.virtual_network,
                    sh_->config_info.tap};
    // The old adapter is stopped before the new one is created, so the two do not exist with the
    // same device name at once.
    sh_->tun_device_helper.stop();
    auto dev = sh_->tun_device_helper.create_device(dc, *sh_->callback);
    if (!dev) {
      ErrorInfo e{ErrorType::FailedToCrateDevice, dev.error().message, std::nullopt};
      lg_server()->error("{}", debug_text(e));
      sh_->callback->error(e);
      // Without an adapter nothing can flow: the device error is the outcome, never a success.
      update_device_list(resp->device_info_list, resp->epoch);
      return {};
    } else {
      auto name = (*dev)->name();
      auto version = (*dev)->version();
      TunDeviceInfo t{name ? *name : "unknown", version ? *version : "unknown"};
      lg_server()->info("tun信息{}", display(t));
      sh_->callback->create_tun(t);
      if (auto s = sh_->tun_device_helper.start(*dev, sh_->config_info.allow_wire_guard); !s)
        return s;
    }
  }
  update_device_list(resp->device_info_list, resp->epoch);
  // The snapshot still has the status from before this answer. Success is thus reported for the
  // change from Connecting, and not again when a registration answer arrives while already
  // connected.
  if (snapshot.status == ConnectStatus::Connecting) sh_->callback->success();
  return {};
}

// Turns the server's error codes into callbacks for the owner. Code 2 is the one that also acts:
// it puts the engine back to Connecting and starts a new handshake. Code 6 is ignored, and an
// unlisted code is reported with the text from its payload.
Status RecvDataHandler::error_packet(EnginePacket& packet, const RouteKey& key,
                                     ChannelContext& ctx) {
  auto report = [&](ErrorType t) {
    sh_->callback->error(ErrorInfo{t, std::nullopt, std::nullopt});
  };
  switch (packet.sub_type()) {
    case 1:
      report(ErrorType::TokenError);
      return {};
    case 2: {
      // The status must be Connecting before the new handshake is answered, because
      // register_to_server does nothing in any other state.
      current_device_set_status(*sh_->current_device, ConnectStatus::Connecting);
      report(ErrorType::Disconnect);
      {
        std::lock_guard lock(sh_->device_list->mu);
        // With the stored epoch at 0, the next pong that carries another epoch makes
        // control_packet ask for the device list again.
        sh_->device_list->epoch = 0;
      }
      return sh_->handshaker.send(ctx, sh_->config_info.server_secret, key.addr);
    }
    case 3:
      report(ErrorType::AddressExhausted);
      return {};
    case 4:
      report(ErrorType::IpAlreadyExists);
      return {};
    case 5:
      report(ErrorType::InvalidIp);
      return {};
    case 6:
      return {};
    default: {
      auto text = error_packet_text(packet.payload());
      if (!text) return fail(text.error());
      sh_->callback->error(ErrorInfo{ErrorType::Unknown, *text, std::nullopt});
      return {};
    }
  }
}

// Handles the server's control messages. Code 2 measures the route to the server and checks
// whether the device list is current, code 6 passes on the public address the server saw, code 1
// has only its length checked, and 3 to 5 are accepted without effect.
Status RecvDataHandler::control_packet(EnginePacket& packet, const RouteKey& key,
                                       ChannelContext& ctx, const CurrentDeviceInfo& snapshot) {
  auto body = packet.payload();
  switch (packet.sub_type()) {
    case 1:
      if (body.size() < 4) return fail(Error::invalid_data("len < 4"));
      return {};
    case 2: {
      if (body.size() < 4) return fail(Error::invalid_data("len < 4"));
      // Two 16-bit fields, high byte first: the time at which the ping was sent, then the epoch of
      // the server's device list. Bytes 01 02 00 07 mean time 258 and epoch 7.
      const std::uint16_t sent = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
      const std::uint16_t epoch = static_cast<std::uint16_t>((body[2] << 8) | body[3]);
      const std::uint16_t now = now_time16();
      // A pong whose 16-bit clock wrapped on the way is dropped whole, so its epoch is not
      // compared either; a later pong does both.
      if (now < sent) return {};
      ctx.route_table().add_route(packet.source(),
                                  Route::from_key(key, packet.hop_count(), now - sent));
      // Equal epochs mean that the list held here is current. Otherwise a packet of nothing but a
      // header asks for a new one, and its answer ends in update_device_list, which stores the new
      // epoch.
      if (sh_->device_list->get_epoch() == epoch) return {};
      std::vector<std::uint8_t> buf(kBareHeaderBufLen, 0);
      auto pull = *EnginePacket::make(buf);
      pull.write_header(header_start::kPullDeviceList, snapshot.virtual_ip.to_uint(),
                        snapshot.virtual_gateway.to_uint());
      (void)pull.set_data_len(kHeaderLen);
      if (auto s = encrypt_ipv4(server_cipher_, pull); !s) return s;
      return ctx.send_to_server(pull.buffer(), snapshot.connect_server);
    }
    case 3:
    case 4:
    case 5:
      return {};
    case 6:
      if (body.size() < 6) return fail(Error::invalid_data("len < 6"));
      if (sh_->peer_nat) {
        // The first byte is the highest of the address, and each is widened to 32 bits before its
        // shift, so that a byte of 0x80 or more does not run into the sign bit of an int.
        const Ipv4 ip((std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                      (std::uint32_t{body[2]} << 8) | body[3]);
        const auto port = static_cast<std::uint16_t>((body[4] << 8) | body[5]);
        sh_->peer_nat->server_report(key.protocol == ConnectProtocol::TCP, key.index, ip, port,
                                     false);
      }
      return {};
    default:
      return fail(Error::invalid_data("Unsupported"));
  }
}

// Sends the registration request, but only in the Connecting state, so a repeated handshake answer
// on a live connection does not register again. The path the answer came by is set as the server
// route first.
Status RecvDataHandler::register_to_server(const CurrentDeviceInfo& snapshot, ChannelContext& ctx,
                                           const RouteKey& key) {
  if (snapshot.status != ConnectStatus::Connecting) {
    lg_server()->info("已连接的不需要注册，{}", debug_text(sh_->config_info));
    return {};
  }
  ctx.set_server_route_key(key);
  const auto& ci = sh_->config_info;
  // A configured address is asked for first, otherwise the one held so far, so that a reconnect
  // can get the same address back. An unspecified address, as before the first registration, is
  // sent as no wish at all.
  auto ip = ci.ip ? ci.ip : std::optional<Ipv4>(snapshot.virtual_ip);
  if (ip && ip->is_unspecified()) ip.reset();
  auto p = registration_request_packet(server_cipher_, ci.token, ci.device_id, ci.client_version,
                                       ci.name, ip, false, false, ci.client_secret_hash);
  if (!p) return fail(p.error());
  lg_server()->info("发送注册请求，{}", debug_text(ci));
  return ctx.send_to_server(*p, snapshot.connect_server);
}

// Replaces the device list as a whole and tells the owner. Members missing from the new list are
// gone, and is_online_member, which takes the same lock, sees either the old list or the new one,
// not a half-filled one.
void RecvDataHandler::update_device_list(const std::vector<DeviceInfo>& list, std::uint32_t epoch) {
  std::vector<PeerDeviceInfo> peers;
  for (const auto& d : list) {
    // The server's status is reduced to 0 or 1 by its low byte alone: 0x100 becomes 0, which
    // counts as online, and 0x102 becomes 1.
    peers.push_back(PeerDeviceInfo{d.name, d.client_version, d.client_secret_hash,
                                   Ipv4(d.virtual_ip),
                                   static_cast<std::uint8_t>((d.device_status & 0xFF) == 0 ? 0 : 1),
                                   d.client_secret, d.wireguard});
  }
  {
    std::lock_guard lock(sh_->device_list->mu);
    // Kept to 16 bits because the server's pong carries only 16 to compare with: epoch 65537 is
    // stored as 1.
    sh_->device_list->epoch = static_cast<std::uint16_t>(epoch);
    sh_->device_list->devices.clear();
    // If two entries have the same virtual address the later one stays in the map, while the
    // owner's list below gets both.
    for (const auto& p : peers) sh_->device_list->devices[p.virtual_ip.to_uint()] = p;
  }
  // The owner's list is built from the local copy and handed over after the lock is released, so
  // the callback may take its time or come back into the engine without blocking on this mutex.
  std::vector<PeerClientInfo> infos;
  for (const auto& p : peers)
    infos.push_back(PeerClientInfo{p.name, p.virtual_ip, p.status, p.client_secret});
  sh_->callback->peer_client_list(std::move(infos));
}

// Sends the packet on as it is, still encrypted: only the TTL in the header changes. Packets that
// cannot be passed on are dropped and count as success, so just a failed send reaches the caller
// as an error.
Status relay_forward(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx) {
  const std::uint8_t remaining = static_cast<std::uint8_t>(packet.remaining_ttl() - 1);
  packet.set_remaining_ttl(remaining);
  if (remaining == 0) {
    log::outside_record(lg_turn(), spdlog::level::info, "引擎中转", source_of(key),
                        "没有路由 {},{}", debug_text(key), header_text(packet));
    return {};
  }
  // Packets flagged as from the server are not relayed, even when a route to their destination is
  // known.
  if (packet.is_server()) return {};
  auto route = ctx.route_table().first_route(packet.destination());
  if (!route) {
    log::outside_record(lg_turn(), spdlog::level::info, "引擎中转", source_of(key),
                        "没有路由 {},{}", debug_text(key), header_text(packet));
    return {};
  }
  // Only the address is compared, not the whole key, so a packet is also held back when the route
  // leads to the same address over another socket.
  if (route->addr == key.addr) {
    log::outside_record(lg_turn(), spdlog::level::warn, "引擎中转", source_of(key),
                        "来源和目标相同 {},{}", debug_text(key), header_text(packet));
    return {};
  }
  // The route must be reachable with the hops that are left: a packet arriving with TTL 2 has 1
  // left here, which is enough for a route of metric 1 but not of metric 2.
  if (route->metric > remaining) {
    log::outside_record(lg_turn(), spdlog::level::info, "引擎中转", source_of(key),
                        "没有路由 {},{}", debug_text(key), header_text(packet));
    return {};
  }
  if (auto s = ctx.send_by_key(packet.buffer(), route->key()); !s)
    return fail(Error::other("转发失败").with_cause(s.error()));
  return {};
}

}  // namespace wexo
