// The receive entry of every channel thread and the handler of what the engine server says:
// handshake answer, key reminder, registration answer, device lists, error notices, pongs.
// Packets for other members are passed on by relay_forward.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/channel/context.h"
#include "engine/cipher/cipher.h"
#include "engine/cipher/cipher_pool.h"
#include "engine/core/callback.h"
#include "engine/core/config.h"
#include "engine/core/device.h"
#include "engine/handle/handshaker.h"
#include "engine/handle/peer_nat.h"
#include "engine/proto/message.h"
#include "engine/protocol/packet.h"
#include "engine/tun_tap_device/helper.h"
#include "engine/util/log.h"

namespace wexo {

class RecvDataHandler {
 public:
  // What the cipher pool did with one frame of a batch.
  struct Opened {
    std::size_t len = 0;    // the data's length once decrypted; 0: not opened
    bool verified = false;  // its IPv4 TCP segment's checksum was found right
  };
  struct Shared {
    RsaCipherSlotPtr rsa_cipher;
    CurrentDevicePtr current_device;
    TunDeviceSlotPtr tun_device;
    PeerDeviceListPtr device_list;
    BaseConfigInfo config_info;
    std::shared_ptr<EngineCallback> callback;
    std::vector<InIp> in_ips;
    std::vector<OutIp> out_ips;  // networks this member accepts packets for
    Handshaker handshaker;
    // Nanoseconds of the monotonic clock of the last session-key upload.
    std::atomic<std::int64_t> up_key_time{0};
    TunDeviceHelper tun_device_helper;
    // The NAT upkeep's side of the receive path; none: nothing is local, no punch is taken.
    PeerNatPtr peer_nat;
    // Punch descriptions refused because they did not come from an online member through the
    // server.
    std::atomic<std::uint64_t> punch_dropped{0};
    log::RateLimit wrong_path_log;
    log::RateLimit stale_log;
    log::RateLimit turn_log;
  };

  RecvDataHandler(std::shared_ptr<Shared> shared, Cipher client_cipher, Cipher server_cipher)
      : sh_(std::move(shared)),
        client_cipher_(std::move(client_cipher)),
        server_cipher_(std::move(server_cipher)) {}
  // Copies own their ciphers; the rest is shared.
  RecvDataHandler(const RecvDataHandler&) = default;

  // The receive entry: one packet as it came on `key`. With `opened_len`, a peer's data packet
  // that the cipher pool already decrypted in place, whose data now ends there; `verified`
  // says that its IPv4 TCP segment's checksum was found right then, and that the packet's bytes
  // stay as they are until the adapter is flushed (handle_opened does so at its end).
  void handle(std::span<std::uint8_t> packet, std::span<std::uint8_t> work, const RouteKey& key,
              ChannelContext& ctx, std::size_t opened_len = 0, bool verified = false);
  // The frames of one read of a stream: peers' data packets for this member are decrypted side
  // by side on the cipher pool (when one is set), then every frame is handled in its order.
  void handle_frames(std::span<const std::span<std::uint8_t>> frames, std::span<std::uint8_t> work,
                     const RouteKey& key, ChannelContext& ctx);
  // The same in two steps, for a reader that reads on while the pool decrypts: every packet
  // worth it goes to the pool now, and the returned step (run on this thread, with the frames
  // still in place) waits for them, or opens them itself when no worker has started, and then
  // handles every frame in its order.
  std::function<void()> begin_frames(std::span<const std::span<std::uint8_t>> frames,
                                     std::span<std::uint8_t> work, const RouteKey& key,
                                     ChannelContext& ctx);
  void set_open_pool(std::shared_ptr<CipherPool> pool) { open_pool_ = std::move(pool); }

  Status server_handle(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                       const CurrentDeviceInfo& snapshot);
  Status register_to_server(const CurrentDeviceInfo& snapshot, ChannelContext& ctx,
                            const RouteKey& key);
  void update_device_list(const std::vector<DeviceInfo>& list, std::uint32_t epoch);
  const std::shared_ptr<Shared>& shared() const { return sh_; }

 private:
  Status handshake_response(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx);
  Status key_missing(const RouteKey& key, ChannelContext& ctx);
  Status service_packet(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                        const CurrentDeviceInfo& snapshot);
  Status registration_response(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                               const CurrentDeviceInfo& snapshot);
  Status error_packet(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx);
  Status control_packet(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                        const CurrentDeviceInfo& snapshot);
  Status peer_handle(EnginePacket& packet, std::span<std::uint8_t> work, const RouteKey& key,
                     ChannelContext& ctx, const CurrentDeviceInfo& snapshot, bool opened = false,
                     bool verified = false);
  Status peer_control(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                      const CurrentDeviceInfo& snapshot);
  Status peer_ipv4(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                   const CurrentDeviceInfo& snapshot, bool verified = false);
  Status peer_turn(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx,
                   const CurrentDeviceInfo& snapshot);
  bool is_local_address(const RouteKey& key) const;
  // Indexes of the frames the pool may open; none when there are too few to be worth a worker.
  std::vector<std::size_t> openable(std::span<const std::span<std::uint8_t>> frames) const;
  // Handles the frames in their order; `opened` (empty, or one per frame) tells of each one
  // the pool has decrypted (length 0 for the rest).
  void handle_opened(std::span<const std::span<std::uint8_t>> frames,
                     std::span<const Opened> opened, std::span<std::uint8_t> work,
                     const RouteKey& key, ChannelContext& ctx);

  // What the packets of one batch share, so that each does not take the device record's lock,
  // the clock and the traffic meter's lock on its own: the record (read again after a server
  // packet, which may change it), the last path marked as read, and the bytes of one source
  // not yet counted. A batch is handled within a millisecond or so; the route's idle timer and
  // the meter's one-second samples do not see the difference.
  struct Batch {
    std::optional<CurrentDeviceInfo> snapshot;
    std::optional<std::pair<std::uint32_t, RouteKey>> read;
    std::uint32_t count_ip = 0;
    std::uint64_t count_bytes = 0;
  };
  class BatchScope;
  CurrentDeviceInfo current_device();
  void mark_read(ChannelContext& ctx, std::uint32_t ip, const RouteKey& key);
  void count_down(ChannelContext& ctx, std::uint32_t ip, std::uint64_t n);

  std::shared_ptr<Shared> sh_;
  Cipher client_cipher_;
  Cipher server_cipher_;
  std::shared_ptr<CipherPool> open_pool_;
  Batch batch_;
  bool in_batch_ = false;
};

// Passes a packet for another member on, TTL lowered by one; never back where it came from.
Status relay_forward(EnginePacket& packet, const RouteKey& key, ChannelContext& ctx);

// Low 16 bits of the milliseconds since 1970 (0 before 1970).
std::uint16_t now_time16();

}  // namespace wexo
