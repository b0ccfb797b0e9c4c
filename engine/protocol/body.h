// Payload layouts of encrypted packets (offsets from header byte 12; D = plain payload length).
//
// SecretBody (AES-GCM), always D + 32:
//   with finger:    data D | random word 4 | tag 16 | finger 12 over the first D + 20 bytes
//   without finger: data D | filler 12 (written as zeros) | random word 4 | tag 16
//   (data, filler and random word are the GCM plaintext; the nonce is packet_nonce as it is)
// AEADSecretBody (ChaCha20-Poly1305), D + 20, or D + 32 with a finger:
//   data D | tag 16 | random word 4 (clear) | [finger 12 over the first D + 16 bytes]
// IVSecretBody (ChaCha20), D + 4, or D + 16 with a finger:
//   data D | random word 4 (clear) | [finger 12 over the first D bytes]
// The ChaCha20 nonce is packet_nonce with bytes 8..11 XORed with the random word; the finger
// always uses packet_nonce as taken from the header.
#pragma once

#include <cstddef>

namespace wexo::body {

// No encrypted payload may be longer than this (65535 - 40: an IPv4 datagram minus headers).
inline constexpr std::size_t kMaxSecretBody = 65495;

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kRandomLen = 4;
inline constexpr std::size_t kFingerLen = 12;

struct SecretBody {
  static constexpr std::size_t kTail = 32;
  static constexpr std::size_t kFillerLen = 12;
};

struct AEADSecretBody {
  static constexpr std::size_t kTail = 20;
  static constexpr std::size_t kTailFinger = 32;
};

struct IVSecretBody {
  static constexpr std::size_t kTail = 4;
  static constexpr std::size_t kTailFinger = 16;
};

}  // namespace wexo::body
