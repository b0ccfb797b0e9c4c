// STUN Binding messages as the engine sends and reads them: Binding Requests that carry exactly
// one CHANGE-REQUEST attribute, and the address attributes of the answers. Pure byte work (no
// sockets, no Boost), so the fuzz build compiles it on its own. Every length is checked before
// it is read; an answer that does not hold together is reported as absent, never read past.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wexo::stun {

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kChangeRequest = 0x0003;
inline constexpr std::uint16_t kChangedAddress = 0x0005;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kRequestSize = kHeaderSize + 8;
// The flag bits this engine writes into the last CHANGE-REQUEST byte. Servers that read the
// classic positions (0x04 / 0x02) see no change request and answer from where they were asked,
// which is the only address a connected test socket hears.
inline constexpr std::uint8_t kChangeIpFlag = 0x40;
inline constexpr std::uint8_t kChangePortFlag = 0x20;

using TransactionId = std::array<std::uint8_t, 12>;

// (head, tail) as 4 + 8 big-endian bytes.
TransactionId make_transaction_id(std::uint32_t head, std::uint64_t tail);
// The id read as one 96-bit big-endian number plus one (the carry runs into the head).
TransactionId next_transaction_id(const TransactionId& id);
std::uint32_t transaction_head(const TransactionId& id);

using Request = std::array<std::uint8_t, kRequestSize>;
Request encode_binding_request(const TransactionId& id, bool change_ip, bool change_port);

struct Address {
  bool is_v6 = false;
  // IPv4: the first 4 bytes in network order; IPv6: all 16.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  std::uint32_t v4() const {
    return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
           (std::uint32_t{ip[2]} << 8) | ip[3];
  }
  bool operator==(const Address&) const = default;
};

struct Message {
  std::uint16_t type = 0;
  TransactionId id{};
  // The first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS, whichever comes first.
  std::optional<Address> mapped;
  // The first CHANGED-ADDRESS.
  std::optional<Address> changed;
};

// Reads the header and walks the attributes inside the declared length. Absent when the header
// is short, the declared length runs past the datagram or is not a multiple of 4, or an
// attribute runs past the declared length. Address attributes of an unknown family or too short
// for their family are skipped.
std::optional<Message> decode_message(std::span<const std::uint8_t> bytes);

// Builds an answer (for fixtures and tests): the header, then the given address attributes in
// order. `xor_mapped` writes the mapped address as XOR-MAPPED-ADDRESS.
struct AnswerSpec {
  std::uint16_t type = kBindingSuccess;
  TransactionId id{};
  std::optional<Address> mapped;
  bool xor_mapped = false;
  std::optional<Address> changed;
};
std::size_t encode_answer(const AnswerSpec& answer_spec, std::span<std::uint8_t> out);

Address ipv4_address(std::uint32_t ip, std::uint16_t port);

}  // namespace wexo::stun
