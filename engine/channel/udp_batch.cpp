#include "engine/channel/udp_batch.h"

#include "engine/channel/context.h"

namespace wexo {

void UdpBatch::add(ChannelContext& ctx, std::uint64_t index, const SocketAddr& to,
                   std::span<const std::uint8_t> datagram) {
  if (!lengths_.empty() && (index_ != index || to_ != to || lengths_.size() == kMaxDatagrams ||
                            bytes_.size() + datagram.size() > kMaxBytes))
    flush(ctx);
  index_ = index;
  to_ = to;
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  lengths_.push_back(datagram.size());
}

void UdpBatch::flush(ChannelContext& ctx) {
  if (lengths_.empty()) return;
  parts_.clear();
  std::size_t at = 0;
  for (auto len : lengths_) {
    parts_.emplace_back(bytes_.data() + at, len);
    at += len;
  }
  ctx.send_datagrams(*index_, to_, parts_);
  bytes_.clear();
  lengths_.clear();
}

}  // namespace wexo
