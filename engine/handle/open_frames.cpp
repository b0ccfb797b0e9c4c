// The receive side's share of the cipher pool: the peers' data packets of one stream read are
// decrypted side by side, then handled one by one in the order they came.
#include <algorithm>
#include <vector>

#include "engine/handle/recv_data.h"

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

// Decrypts the picked frames in place; `opened` gets each one's data length, 0 where it failed.
void open_picked(const Cipher& cipher, std::span<const std::span<std::uint8_t>> frames,
                 std::span<const std::size_t> picks, std::span<std::size_t> opened) {
  for (std::size_t i : picks) {
    auto p = EnginePacket::make(frames[i]);
    if (p && decrypt_ipv4(cipher, *p)) opened[i] = p->data_len();
  }
}

struct OpenJob final : CipherJob {
  std::span<const std::span<std::uint8_t>> frames;
  std::span<const std::size_t> picks;  // indexes into frames
  std::span<std::size_t> opened;       // per frame: length once decrypted, 0 if not
  void run(const Cipher& cipher) override { open_picked(cipher, frames, picks, opened); }
};

// One batch for the pool as a whole, owning the lists its reader hands on.
struct LaterJob final : CipherJob {
  std::vector<std::span<std::uint8_t>> frames;
  std::vector<std::size_t> picks;
  std::vector<std::size_t> opened;
  bool queued = false;
  void run(const Cipher& cipher) override { open_picked(cipher, frames, picks, opened); }
};

}  // namespace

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
                                    std::span<const std::size_t> opened,
                                    std::span<std::uint8_t> work, const RouteKey& key,
                                    ChannelContext& ctx) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!opened.empty() && opened[i] != 0) {
      handle(frames[i], work, key, ctx, opened[i]);
    } else {
      handle(frames[i], work, key, ctx);
    }
  }
}

void RecvDataHandler::handle_frames(std::span<const std::span<std::uint8_t>> frames,
                                    std::span<std::uint8_t> work, const RouteKey& key,
                                    ChannelContext& ctx) {
  std::vector<std::size_t> picks = openable(frames);
  if (picks.empty()) {
    handle_opened(frames, {}, work, key, ctx);
    return;
  }
  std::vector<std::size_t> opened(frames.size(), 0);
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
  // The frames' list belongs to the reader, which reuses it for its next batch: the job keeps
  // its own copy (the bytes themselves stay in the reader's buffer until the step has run).
  auto job = std::make_shared<LaterJob>();
  job->frames.assign(frames.begin(), frames.end());
  job->picks = openable(frames);
  if (!job->picks.empty()) {
    job->opened.assign(frames.size(), 0);
    job->queued = open_pool_->submit(job);
    if (!job->queued) job->run(client_cipher_);
  }
  return [this, job, work, key, c = &ctx] {
    if (job->queued) open_pool_->run_or_wait(*job, client_cipher_);
    handle_opened(job->frames, job->opened, work, key, *c);
  };
}

}  // namespace wexo
