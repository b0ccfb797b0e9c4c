// The receive side's share of the cipher pool: the peers' data packets of one stream read are
// decrypted side by side, then handled one by one in the order they came.
#include <algorithm>
#include <vector>

#include "engine/handle/recv_data.h"
#include "engine/packet/checksum.h"

namespace wexo {
namespace {

// Fewer candidates than this are decrypted by the reading thread alone: waking a worker costs
// more than it saves.
constexpr std::size_t kMinOpen = 8;

// The packets the pool may open: a peer's encrypted IPv4 data for this member, with a TTL the
// handler would accept. Everything else takes the handler's usual way.
bool worth_opening(std::span<const std::uint8_t> bytes, std::uint32_t own) {
  if (bytes.size() < kHeaderLen) return false;
  const std::uint8_t b0 = bytes[0];
  if (!(b0 & kFlagEncrypted) || (b0 & kFlagServer)) return false;
  if (bytes[1] != static_cast<std::uint8_t>(Protocol::IpTurn) ||
      bytes[2] != static_cast<std::uint8_t>(IpTurnProtocol::Ipv4))
    return false;
  const std::uint8_t initial = bytes[3] >> 4, remaining = bytes[3] & 0x0F;
  if (remaining < 1 || remaining > initial) return false;
  const std::uint32_t dst = (std::uint32_t(bytes[8]) << 24) | (std::uint32_t(bytes[9]) << 16) |
                            (std::uint32_t(bytes[10]) << 8) | bytes[11];
  return dst == own;
}

using Opened = RecvDataHandler::Opened;

// Decrypts the picked frames in place; `opened` gets each one's data length, 0 where it failed.
// With `verify` (the adapter merges TCP segments, and so sums each one), a TCP segment's
// checksum is checked here, while the packet just decrypted is still in this core's cache: the
// adapter's own check would read it again cold on the reading thread.
void open_picked(const Cipher& cipher, std::span<const std::span<std::uint8_t>> frames,
                 std::span<const std::size_t> picks, std::span<Opened> opened, bool verify) {
  for (std::size_t i : picks) {
    auto p = EnginePacket::make(frames[i]);
    if (!p || !decrypt_ipv4(cipher, *p)) continue;
    opened[i].len = p->data_len();
    opened[i].verified = verify && !p->is_extension() && ipv4_tcp_checksum_valid(p->payload());
  }
}

struct OpenJob final : CipherJob {
  std::span<const std::span<std::uint8_t>> frames;
  std::span<const std::size_t> picks;  // indexes into frames
  std::span<Opened> opened;            // per frame
  bool verify = false;
  void run(const Cipher& cipher) override { open_picked(cipher, frames, picks, opened, verify); }
};

// A batch its reader reads on from, owning the lists the reader hands on, cut into parts that
// the pool takes in order. The reader takes back, last first, the parts no worker has started
// by the time it comes to finish the batch: a worker that falls behind is helped, not waited
// for.
constexpr std::size_t kLaterPart = 32;
struct LaterBatch {
  std::vector<std::span<std::uint8_t>> frames;
  std::vector<std::size_t> picks;
  std::vector<Opened> opened;
  std::vector<std::shared_ptr<OpenJob>> parts;
  std::vector<bool> queued;  // per part: in the pool's hands
};

}  // namespace

// The batch's shared state is the handler's while the scope lasts; the bytes it counted go to
// the traffic meter at its end.
class RecvDataHandler::BatchScope {
 public:
  BatchScope(RecvDataHandler& h, ChannelContext& ctx) : h_(h), ctx_(ctx) {
    h_.batch_ = Batch{};
    h_.in_batch_ = true;
  }
  ~BatchScope() {
    if (h_.batch_.count_bytes != 0)
      traffic_meter_add(ctx_.down_traffic_meter(), h_.batch_.count_ip, h_.batch_.count_bytes);
    h_.in_batch_ = false;
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  RecvDataHandler& h_;
  ChannelContext& ctx_;
};

std::vector<std::size_t> RecvDataHandler::openable(
    std::span<const std::span<std::uint8_t>> frames) const {
  std::vector<std::size_t> picks;
  if (!open_pool_ || open_pool_->max_workers() == 0 || frames.size() < kMinOpen) return picks;
  const std::uint32_t own = sh_->current_device->load().virtual_ip.to_uint();
  picks.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (worth_opening(frames[i], own)) picks.push_back(i);
  if (picks.size() < kMinOpen) picks.clear();
  return picks;
}

void RecvDataHandler::handle_opened(std::span<const std::span<std::uint8_t>> frames,
                                    std::span<const Opened> opened, std::span<std::uint8_t> work,
                                    const RouteKey& key, ChannelContext& ctx) {
  BatchScope batch(*this, ctx);
  bool held = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!opened.empty() && opened[i].len != 0) {
      handle(frames[i], work, key, ctx, opened[i].len, opened[i].verified);
      held = held || opened[i].verified;
    } else {
      handle(frames[i], work, key, ctx);
    }
  }
  // A verified segment went to the adapter as it lies in the frame, which the reader may reuse
  // once this returns.
  if (held) (void)flush_tun(*sh_->tun_device);
}

void RecvDataHandler::handle_frames(std::span<const std::span<std::uint8_t>> frames,
                                    std::span<std::uint8_t> work, const RouteKey& key,
                                    ChannelContext& ctx) {
  std::vector<std::size_t> picks = openable(frames);
  if (picks.empty()) {
    handle_opened(frames, {}, work, key, ctx);
    return;
  }
  std::vector<Opened> opened(frames.size());
  const bool verify = tun_merges_segments(*sh_->tun_device);
  // One share per worker and one for this thread, each at least kMinOpen packets.
  const std::size_t parts =
      std::min(open_pool_->max_workers() + 1, std::max<std::size_t>(1, picks.size() / kMinOpen));
  const std::size_t per = (picks.size() + parts - 1) / parts;
  std::vector<std::shared_ptr<OpenJob>> jobs;
  std::vector<bool> queued;
  for (std::size_t at = 0; at < picks.size(); at += per) {
    auto job = std::make_shared<OpenJob>();
    job->frames = frames;
    job->picks = std::span(picks).subspan(at, std::min(per, picks.size() - at));
    job->opened = opened;
    job->verify = verify;
    jobs.push_back(std::move(job));
  }
  // The last share is this thread's; the others go to the pool, or are run here when it cannot.
  for (std::size_t j = 0; j + 1 < jobs.size(); ++j) queued.push_back(open_pool_->submit(jobs[j]));
  jobs.back()->run(client_cipher_);
  for (std::size_t j = 0; j + 1 < jobs.size(); ++j) {
    if (queued[j]) {
      open_pool_->run_or_wait(*jobs[j], client_cipher_);
    } else {
      jobs[j]->run(client_cipher_);
    }
  }
  handle_opened(frames, opened, work, key, ctx);
}

std::function<void()> RecvDataHandler::begin_frames(std::span<const std::span<std::uint8_t>> frames,
                                                    std::span<std::uint8_t> work,
                                                    const RouteKey& key, ChannelContext& ctx) {
  // The frames' list belongs to the reader, which reuses it for its next batch: the batch keeps
  // its own copy (the bytes themselves stay in the reader's buffer until the step has run).
  auto batch = std::make_shared<LaterBatch>();
  batch->frames.assign(frames.begin(), frames.end());
  batch->picks = openable(frames);
  if (!batch->picks.empty()) {
    batch->opened.assign(frames.size(), Opened{});
    const bool verify = tun_merges_segments(*sh_->tun_device);
    const std::span<const std::size_t> picks(batch->picks);
    // The last part takes the rest, so that none is too small to be worth a hand-off.
    for (std::size_t at = 0; at < picks.size();) {
      const std::size_t left = picks.size() - at;
      const std::size_t n = left < 2 * kLaterPart ? left : kLaterPart;
      auto job = std::make_shared<OpenJob>();
      job->frames = batch->frames;
      job->picks = picks.subspan(at, n);
      job->opened = batch->opened;
      job->verify = verify;
      batch->parts.push_back(job);
      at += n;
    }
    for (auto& part : batch->parts) {
      const bool queued = open_pool_->submit(part);
      if (!queued) part->run(client_cipher_);
      batch->queued.push_back(queued);
    }
  }
  return [this, batch, work, key, c = &ctx] {
    // The pool takes parts in order, so the last ones are the likeliest still unstarted.
    for (std::size_t i = batch->parts.size(); i-- > 0;)
      if (batch->queued[i]) open_pool_->run_or_wait(*batch->parts[i], client_cipher_);
    handle_opened(batch->frames, batch->opened, work, key, *c);
  };
}

}  // namespace wexo
