/*
 * Builds the requests that open a session with the server and sends the first of them, the
 * handshake request, at a limited rate. Each builder encodes its message, puts it behind a header
 * with placeholder addresses and, for the secret handshake and the registration, encrypts the
 * result. The request and answer times sit in shared atomics, so copies of a Handshaker share one
 * rate limit and one view of the server's answers.
 */
#include "engine/handle/handshaker.h"

#include <cstring>

#include "engine/proto/message.h"
#include "engine/protocol/packet.h"
#include "engine/util/log.h"
#include "engine/util/version.h"

namespace wexo {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kHandshakeGapNs = 3'000'000'000LL;

// `room` zero bytes follow the body for a cipher to grow into. They count towards the view's
// length, so a caller that asks for room must shorten the data length before encrypting.
std::vector<std::uint8_t> build_service_packet(HeaderStart start,
                                               std::span<const std::uint8_t> body,
                                               std::size_t room) {
  std::vector<std::uint8_t> buf(kHeaderLen + body.size() + room, 0);
  auto p = *EnginePacket::make(buf);
  p.write_header(start, kPlaceholderClient, kPlaceholderServer);
  std::memcpy(buf.data() + kHeaderLen, body.data(), body.size());
  return buf;
}

}  // namespace

// Starting the request time 60 s back lets the first send pass the gap check; the clamp keeps it
// from going below 0, the value for never.
Handshaker::Handshaker(RsaCipherSlotPtr slot)
    : slot_(std::move(slot)),
      last_request_time_(std::make_shared<std::atomic<std::int64_t>>(
          std::max<std::int64_t>(0, now_ns() - 60'000'000'000LL))),
      last_answer_time_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

void Handshaker::note_answer() {
  last_answer_time_->store(now_ns());
}

Result<std::vector<std::uint8_t>> Handshaker::request_packet(bool secret) const {
  HandshakeRequest req;
  req.version = kEngineProtocolVersion;
  req.secret = secret;
  {
    // The lock covers only reading the fingerprint; encoding runs outside it.
    std::lock_guard lock(slot_->mu);
    if (slot_->cipher) req.key_finger = slot_->cipher->finger();
  }
  auto body = write_handshake_request(req);
  if (!body) return fail(Error::other("handshake_request_packet " + body.error().message));
  return build_service_packet(header_start::kHandshakeRequest, *body, 0);
}

// Success does not prove that a packet left: inside the gap the call returns success and sends
// nothing. After a send at 10 s, a call at 12 s is skipped and one at 13 s sends. A caller that
// must know compares last_request_ns() before and after.
Status Handshaker::send(ChannelContext& ctx, bool secret, const SocketAddr& server) {
  if (now_ns() - last_request_time_->load() < kHandshakeGapNs) return {};
  auto packet = request_packet(secret);
  if (!packet) return fail(packet.error());
  static auto lg = log::target("wexo::handle::handshaker");
  lg->info("发送握手请求,secret={},{}", secret, addr_text(server));
  if (auto s = ctx.send_to_server(*packet, server); !s) return s;
  // Stored only after a successful send, so a failed one does not hold back the next try.
  last_request_time_->store(now_ns());
  return {};
}

Result<std::vector<std::uint8_t>> secret_handshake_request_packet(
    const RsaCipher& rsa, const std::string& token, std::span<const std::uint8_t> key) {
  SecretHandshakeRequest req;
  req.token = token;
  req.key.assign(key.begin(), key.end());
  auto body = write_secret_handshake_request(req);
  // The encoded request holds the session key: wipe our copies once the packet is built.
  std::fill(req.key.begin(), req.key.end(), 0);
  if (!body) return fail(Error::other("secret_handshake_request_packet " + body.error().message));
  auto buf = build_service_packet(header_start::kSecretHandshakeRequest, *body, kRsaTailLen);
  std::fill(body->begin(), body->end(), 0);
  auto view = EnginePacket::make(buf);
  if (!view) return fail(view.error());
  // Leaves the tail room out of the data, so that only header and body are encrypted.
  if (auto s = view->set_data_len(buf.size() - kRsaTailLen); !s) return fail(s.error());
  auto enc = rsa_encrypt(rsa, *view);
  // The encrypted bytes are held apart from this buffer, so the plaintext is wiped before the
  // result is checked, on failure too.
  std::fill(buf.begin(), buf.end(), 0);
  if (!enc) return fail(enc.error());
  return std::move(enc->bytes);
}

Result<std::vector<std::uint8_t>> registration_request_packet(
    const Cipher& server_cipher, const std::string& token, const std::string& device_id,
    const std::string& client_version, const std::string& name, std::optional<Ipv4> ip,
    bool is_fast, bool allow_ip_change, const std::optional<SecretHash>& client_secret_hash) {
  RegistrationRequest req;
  req.token = token;
  req.device_id = device_id;
  req.name = name;
  req.is_fast = is_fast;
  req.version = kEngineProtocolVersion;
  // 0 stands for no address asked for.
  req.virtual_ip = ip ? ip->to_uint() : 0;
  req.allow_ip_change = allow_ip_change;
  req.client_secret = client_secret_hash.has_value();
  if (client_secret_hash)
    req.client_secret_hash.assign(client_secret_hash->begin(), client_secret_hash->end());
  req.client_version = client_version;
  auto body = write_registration_request(req);
  if (!body) return fail(Error::other("RegistrationRequest " + body.error().message));
  auto buf = build_service_packet(header_start::kRegistrationRequest, *body, kSendRoom);
  auto view = EnginePacket::make(buf);
  if (!view) return fail(view.error());
  if (auto s = view->set_data_len(kHeaderLen + body->size()); !s) return fail(s.error());
  if (auto s = encrypt_ipv4(server_cipher, *view); !s) return fail(s.error());
  // Encryption has moved the data length; this cuts off the room it did not use.
  buf.resize(view->data_len());
  return buf;
}

}  // namespace wexo
