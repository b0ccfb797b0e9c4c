#include "engine/channel/udp_batch.h"

#include "engine/channel/context.h"
#include "engine/channel/tcp_frame.h"

namespace wexo {

void UdpBatch::add(ChannelContext& ctx, std::uint64_t index, const SocketAddr& to,
                   std::span<const std::uint8_t> datagram) {
  if (!kept_.empty() && (index_ != index || to_ != to || kept_.size() == kMaxDatagrams ||
                         kept_bytes_ + datagram.size() > kMaxBytes))
    flush(ctx);
  index_ = index;
  to_ = to;
  kept_bytes_ += datagram.size();
  if (in_place_) {
    kept_.push_back({datagram.data(), 0, datagram.size()});
    return;
  }
  kept_.push_back({nullptr, bytes_.size(), datagram.size()});
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
}

void UdpBatch::flush(ChannelContext& ctx) {
  if (kept_.empty()) return;
  parts_.clear();
  for (const auto& k : kept_) parts_.emplace_back(k.at ? k.at : bytes_.data() + k.offset, k.len);
  ctx.send_datagrams(*index_, to_, parts_);
  bytes_.clear();
  kept_.clear();
  kept_bytes_ = 0;
}

Status FrameBatch::add(ChannelContext& ctx, const RouteKey& key,
                       std::span<const std::uint8_t> packet, std::optional<SocketAddr> fallback) {
  auto head = tcp_frame_header(packet.size());
  if (!head) return fail(head.error());
  if (count_ != 0 && (key_ != key || fallback_ != fallback ||
                      frames_.size() + head->size() + packet.size() > kMaxBytes))
    send_kept(ctx);
  fallback_ = std::move(fallback);
  if (!key_ || *key_ != key || !sender_.valid()) {
    auto sender = ctx.tcp_sender(key);
    if (!sender) return fail(Error::not_found("dest=" + debug_text(key)));
    key_ = key;
    sender_ = std::move(*sender);
  }
  // As large as a queue's buffer, so that an empty queue can take the batch by a swap.
  constexpr std::size_t kQueueBuffer = kPacketQueueBytes + kControlReserveBytes;
  if (frames_.capacity() < kQueueBuffer) frames_.reserve(kQueueBuffer);
  frames_.insert(frames_.end(), head->begin(), head->end());
  frames_.insert(frames_.end(), packet.begin(), packet.end());
  ++count_;
  const std::uint32_t dst = destination_of(packet);
  if (!traffic_.empty() && traffic_.back().first == dst)
    traffic_.back().second += packet.size();
  else
    traffic_.emplace_back(dst, packet.size());
  return {};
}

void FrameBatch::send_kept(ChannelContext& ctx) {
  if (count_ == 0) return;
  auto sent = sender_.send_frames_wait(frames_, ChannelContext::kBackPressureWait);
  if (sent) {
    for (const auto& [dst, n] : traffic_) ctx.count_up(dst, n);
  } else {
    // The queue had no room for the whole batch in time: what fits still goes, and the rest
    // takes the way a single packet would, instead of losing everything kept at once.
    const auto total = count_;
    if (const auto lost = send_rest(ctx, 0); lost != 0)
      ctx.note_dropped(*key_, sent.error(), lost, total);
  }
  frames_.clear();
  traffic_.clear();
  count_ = 0;
}

std::size_t FrameBatch::send_rest(ChannelContext& ctx, std::size_t at) {
  // The fallback is the server; the server's own connection has none beyond itself.
  const bool fallback = fallback_ && ctx.server_route_key() != key_;
  bool queue_full = false;
  std::size_t lost = 0;
  while (at + kTcpFrameHeaderLen <= frames_.size()) {
    const std::size_t len = (std::size_t{frames_[at + 1]} << 16) |
                            (std::size_t{frames_[at + 2]} << 8) | frames_[at + 3];
    const std::span<const std::uint8_t> packet(frames_.data() + at + kTcpFrameHeaderLen, len);
    at += kTcpFrameHeaderLen + len;
    if (!queue_full) {
      if (sender_.try_send(packet)) {
        ctx.count_up(destination_of(packet), packet.size());
        continue;
      }
      // Frames keep their order on the connection: once one does not fit, none after it goes.
      queue_full = true;
    }
    if (!fallback || !ctx.send_to_server(packet, *fallback_)) ++lost;
  }
  return lost;
}

void FrameBatch::flush(ChannelContext& ctx) {
  send_kept(ctx);
  // Nothing is held past the batch: a connection closed meanwhile is let go, and the next batch
  // looks routes and keys up afresh.
  key_.reset();
  fallback_.reset();
  sender_ = PacketSender();
  route_ip_.reset();
  route_.reset();
  server_key_known_ = false;
  server_key_.reset();
}

std::optional<Route> FrameBatch::route_of(ChannelContext& ctx, std::uint32_t ip) {
  if (route_ip_ != ip) {
    auto r = ctx.route_table().get_route_by_id(ip, 0);
    route_ = r ? std::optional<Route>(*r) : std::nullopt;
    route_ip_ = ip;
  }
  return route_;
}

std::optional<RouteKey> FrameBatch::server_key(ChannelContext& ctx) {
  if (!server_key_known_) {
    server_key_ = ctx.server_route_key();
    server_key_known_ = true;
  }
  return server_key_;
}

}  // namespace wexo
