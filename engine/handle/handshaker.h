// The handshake sender (at most one HandshakeRequest every 3 s) and the builders of the three
// session requests: handshake, secret handshake (session key under the server's RSA key) and
// registration.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/channel/context.h"
#include "engine/cipher/cipher.h"
#include "engine/cipher/rsa_cipher.h"
#include "engine/core/config.h"

namespace wexo {

struct RsaCipherSlot {
  std::mutex mu;  // guards cipher
  std::optional<RsaCipher> cipher;
};
using RsaCipherSlotPtr = std::shared_ptr<RsaCipherSlot>;

class Handshaker {
 public:
  explicit Handshaker(RsaCipherSlotPtr slot);
  Handshaker() : Handshaker(std::make_shared<RsaCipherSlot>()) {}
  Status send(ChannelContext& ctx, bool secret, const SocketAddr& server);
  Result<std::vector<std::uint8_t>> request_packet(bool secret) const;
  const RsaCipherSlotPtr& slot() const { return slot_; }
  // The receive path notes each answer, so the connect task can tell a request that went
  // unanswered. Times are nanoseconds of the monotonic clock, 0 for never.
  void note_answer();
  std::int64_t last_request_ns() const { return last_request_time_->load(); }
  std::int64_t last_answer_ns() const { return last_answer_time_->load(); }

 private:
  RsaCipherSlotPtr slot_;
  // Nanoseconds of the monotonic clock of the last sent request.
  std::shared_ptr<std::atomic<std::int64_t>> last_request_time_;
  std::shared_ptr<std::atomic<std::int64_t>> last_answer_time_;
};

inline Handshaker handshaker_new(RsaCipherSlotPtr slot) {
  return Handshaker(std::move(slot));
}

Result<std::vector<std::uint8_t>> secret_handshake_request_packet(
    const RsaCipher& rsa, const std::string& token, std::span<const std::uint8_t> key);

Result<std::vector<std::uint8_t>> registration_request_packet(
    const Cipher& server_cipher, const std::string& token, const std::string& device_id,
    const std::string& client_version, const std::string& name, std::optional<Ipv4> ip,
    bool is_fast, bool allow_ip_change, const std::optional<SecretHash>& client_secret_hash);

}  // namespace wexo
