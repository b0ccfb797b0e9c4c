/*
 * Encrypts and decrypts engine packets in place with ChaCha20, either with a Poly1305 tag or as a
 * bare keystream. Outbound, the packet grows by a tail, a four-byte word stored in that tail
 * alters the nonce, the payload is encrypted, and an optional finger is computed over the
 * ciphertext. Inbound, the finger is checked first, then the nonce is rebuilt from the stored
 * word, and the tail is cut off after decryption. Copies of a cipher share one packet counter,
 * while the OpenSSL contexts are written by each packet that uses them.
 */
#include "engine/cipher/rs_chacha20_poly1305.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <string>

#include "engine/cipher/cipher_log.h"
#include "engine/cipher/random.h"
#include "engine/protocol/body.h"

namespace wexo {

namespace {
constexpr const char* kLogTarget = "wexo::cipher::chacha20_poly1305::rs_chacha20_poly1305";

// Loads the key but no nonce. Later init calls pass a null cipher and null key, which makes
// OpenSSL keep both and take only the new nonce. Null means that allocation or keying failed.
evp::CipherCtx keyed(const EVP_CIPHER* c, const std::uint8_t* key, bool enc) {
  evp::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int ok = enc ? EVP_EncryptInit_ex(ctx.get(), c, nullptr, key, nullptr)
               : EVP_DecryptInit_ex(ctx.get(), c, nullptr, key, nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

// Reports the body length for either bound, so a body shorter than its tail also reads as an
// overflow.
Error aead_overflow(std::size_t p) {
  return Error::invalid_data("AEADSecretBody length overflow " + std::to_string(p));
}
// Two implementations of the same AEAD, each cheaper on one side of this length: libsodium's
// one-shot call has the smaller fixed cost (no context, no parameter handling: about 270 against
// 390 ns), OpenSSL's keyed context the smaller cost per byte (its AVX2 Poly1305: about 0.62
// against 0.95 ns). They meet near 512 bytes; at 1400 the context saves about a fifth
// (bench/README.md, packet_path). Both give the same bytes, so the choice is per packet.
constexpr std::size_t kEvpFrom = 512;

Error iv_overflow(std::size_t p) {
  return Error::invalid_data("IVSecretBody length overflow " + std::to_string(p));
}
}  // namespace

bool chacha20_random_word(PacketNonce& nonce, std::array<std::uint8_t, 4>& word) {
  if (!thread_random_bytes(word)) return false;
  // The sender XORs the word in and the receiver XORs the same word in again, so both arrive at
  // the same nonce without a shared counter.
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= word[i];
  return true;
}

std::uint32_t NonceCounter::next() {
  // fetch_add returns the count before this draw, so concurrent callers get distinct values.
  // Relaxed order is enough because no other memory is published through the counter.
  const std::uint64_t n = sent_.fetch_add(1, std::memory_order_relaxed);
  // Exactly one draw ever sees this value of the 64-bit count, so the warning is written once.
  if (n == (std::uint64_t{1} << 32)) {
    cipher_log(CipherLogLevel::Warn, kLogTarget,
               "nonce counter back at its start after 2^32 packets: ChaCha20 nonces to a "
               "destination repeat from now on");
  }
  // The sum wraps modulo 2^32: with start 0xFFFFFFFF the first draw gives 0xFFFFFFFF and the
  // second gives 0. At n = 2^32 the cast yields 0, which is the start value again.
  return start_ + static_cast<std::uint32_t>(n);
}

NonceCounterPtr nonce_counter_new() {
  std::array<std::uint8_t, 4> b{};
  // A null counter handed to either make() selects a random word per packet instead.
  if (!secure_random_bytes(b)) return nullptr;
  const std::uint32_t start =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return std::make_shared<NonceCounter>(start);
}

void chacha20_counter_word(NonceCounter& counter, PacketNonce& nonce,
                           std::array<std::uint8_t, 4>& word) {
  const std::uint32_t v = counter.next();
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    // The word needs the old nonce byte, so it is taken before the next line overwrites it. With
    // nonce byte 0x0A and counter byte 0x03 the word is 0x09, and the receiver gets 0x0A ^ 0x09 =
    // 0x03 back.
    word[i] = nonce[8 + i] ^ c;
    nonce[8 + i] = c;
  }
}

// ---- ChaCha20-Poly1305 ----

Result<ChaCha20Poly1305Cipher> ChaCha20Poly1305Cipher::make(const std::array<std::uint8_t, 32>& key,
                                                            std::optional<Finger> finger,
                                                            NonceCounterPtr counter) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail(Error::other("chacha20-poly1305 key setup failed: libsodium"));
  ChaCha20Poly1305Cipher out;
  out.key_ = key;
  out.finger_ = std::move(finger);
  out.counter_ = std::move(counter);
  out.enc_ = keyed(EVP_chacha20_poly1305(), key.data(), true);
  out.dec_ = keyed(EVP_chacha20_poly1305(), key.data(), false);
  // Construction insists on both contexts, although seal and open can work from key_ alone when
  // one is null.
  if (!out.enc_ || !out.dec_) {
    return fail(Error::other(evp::last_error("chacha20-poly1305 key setup failed")));
  }
  return out;
}

// The counter pointer is shared so that copies never draw the same value. The contexts go through
// evp::copy because a packet changes their state.
ChaCha20Poly1305Cipher::ChaCha20Poly1305Cipher(const ChaCha20Poly1305Cipher& o)
    : key_(o.key_),
      finger_(o.finger_),
      counter_(o.counter_),
      enc_(evp::copy(o.enc_)),
      dec_(evp::copy(o.dec_)) {}

ChaCha20Poly1305Cipher& ChaCha20Poly1305Cipher::operator=(const ChaCha20Poly1305Cipher& o) {
  // Builds a full copy first and then moves it in; the temporary's destructor wipes the key bytes
  // it still holds, since moving a std::array copies them.
  if (this != &o) *this = ChaCha20Poly1305Cipher(o);
  return *this;
}

// The raw key stays in the object for the libsodium calls, so it is wiped here with a call the
// compiler may not drop. Moved-from objects hold the key too and are wiped the same way.
ChaCha20Poly1305Cipher::~ChaCha20Poly1305Cipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

// encrypt adds this many bytes and decrypt removes them, so both peers must agree on whether a
// finger is in use.
std::size_t ChaCha20Poly1305Cipher::tail_len() const {
  return finger_ ? body::AEADSecretBody::kTailFinger : body::AEADSecretBody::kTail;
}

bool ChaCha20Poly1305Cipher::nonce_word(PacketNonce& nonce,
                                        std::array<std::uint8_t, 4>& word) const {
  if (!counter_) return chacha20_random_word(nonce, word);
  chacha20_counter_word(*counter_, nonce, word);
  return true;
}

Status ChaCha20Poly1305Cipher::encrypt(EnginePacket& p) const {
  using namespace body;
  PacketNonce nonce = packet_nonce(p.head());
  // nonce_word changes nonce, but the finger is bound to the unmodified header nonce, because the
  // receiver checks it before it has applied the word.
  const PacketNonce header_nonce = nonce;
  const std::size_t d = p.data_len() - kHeaderLen;
  const std::size_t tail = tail_len();
  // The length grows before anything is written, so a refusal here leaves the payload in plaintext
  // and no counter value is spent.
  if (auto st = p.set_data_len(p.data_len() + tail); !st) return st;
  const std::size_t len = d + tail;
  // The lower bound catches wraparound: a used length of 10 under the 12-byte header makes d wrap
  // to 2^64 - 2, and adding a tail of 20 gives 18, which is below the tail.
  if (len > kMaxSecretBody || len < tail) return fail(aead_overflow(len));
  std::array<std::uint8_t, 4> word;
  if (!nonce_word(nonce, word)) {
    return fail(Error::other("rs CHACHA20_POLY1305 加密失败:random generator failed"));
  }
  std::uint8_t* payload = p.raw().data() + kHeaderLen;
  // With 100 data bytes the tag takes payload bytes 100..115, the word 116..119 and the finger
  // 120..131. The word can be stored before sealing because seal writes only data and tag.
  std::copy(word.begin(), word.end(), payload + d + kTagLen);
  if (!seal(payload, d, payload + d, nonce)) {
    return fail(Error::other("rs CHACHA20_POLY1305 加密失败:chacha20-poly1305 seal failed"));
  }
  if (finger_) {
    // Computed after sealing, since it covers the ciphertext and the tag.
    FingerBytes f = finger_->compute(header_nonce, std::span(payload, d + kTagLen));
    std::copy(f.begin(), f.end(), payload + d + kTagLen + kRandomLen);
  }
  p.set_encrypted(true);
  return {};
}

Status ChaCha20Poly1305Cipher::decrypt(EnginePacket& p) const {
  using namespace body;
  if (!p.is_encrypted()) return fail(Error::other("not encrypt"));
  const std::size_t len = p.data_len() - kHeaderLen;
  // Only bodies too short for a tag are logged. A body of 18 bytes without a finger passes this
  // test and is refused below as shorter than its tail of 20.
  if (len < kTagLen) {
    cipher_log(CipherLogLevel::Error, kLogTarget, "数据异常,长度小于16");
    return fail(Error::other("data err"));
  }
  const std::size_t tail = tail_len();
  if (len > kMaxSecretBody || len < tail) return fail(aead_overflow(len));
  PacketNonce nonce = packet_nonce(p.head());
  std::uint8_t* payload = p.raw().data() + kHeaderLen;
  if (finger_) {
    // The finger covers data and tag, not the random word behind them.
    const std::size_t covered = len - kFingerLen - kRandomLen;
    // Checked before any decryption, so a mismatch leaves the payload untouched.
    if (!finger_->matches(nonce, std::span(payload, covered),
                          std::span(payload + len - kFingerLen, kFingerLen))) {
      return fail(Error::other("rs CHACHA20_POLY1305 finger err"));
    }
  }
  const std::size_t d = len - tail;
  // Must come after the finger check, which needs the header nonce, and before open, which needs
  // the nonce the sender sealed with.
  for (std::size_t i = 0; i < kRandomLen; ++i) nonce[8 + i] ^= payload[d + kTagLen + i];
  if (!open(payload, d, payload + d, nonce)) {
    return fail(Error::other("rs CHACHA20_POLY1305 decrypt_ipv4 tag mismatch"));
  }
  // Flag and length change only once the tag has matched, so a rejected packet is still marked
  // encrypted and keeps its tail.
  p.set_encrypted(false);
  (void)p.set_data_len(p.data_len() - tail);
  return {};
}

bool ChaCha20Poly1305Cipher::seal(std::uint8_t* data, std::size_t len, std::uint8_t* tag,
                                  const PacketNonce& n) const {
  // A null context, at any length, also takes the libsodium path, which needs nothing but key_.
  if (len < kEvpFrom || !enc_) {
    unsigned long long tag_len = 0;
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(
               data, tag, &tag_len, data, len, nullptr, 0, nullptr, n.data(), key_.data()) == 0 &&
           tag_len == body::kTagLen;
  }
  EVP_CIPHER_CTX* c = enc_.get();
  int out = 0;
  // The order is fixed: the init restarts the keyed context with this nonce, and OpenSSL yields
  // the tag only after the final step. Both paths encrypt in place and pass no associated data, so
  // the header is not covered by the tag.
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, n.data()) == 1 &&
         EVP_EncryptUpdate(c, data, &out, data, static_cast<int>(len)) == 1 &&
         EVP_EncryptFinal_ex(c, data + out, &out) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, body::kTagLen, tag) == 1;
}

// A packet whose tag does not match stays as it arrived, whichever implementation opened it.
bool ChaCha20Poly1305Cipher::open(std::uint8_t* data, std::size_t len, const std::uint8_t* tag,
                                  const PacketNonce& n) const {
  // Mirrors seal's choice, but the two sides need not take the same path, as the output is
  // identical.
  if (len < kEvpFrom || !dec_) {
    // The tag first, then the keystream from block 1 as the construction uses it: libsodium's
    // combined call would wipe a packet that fails.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            nullptr, nullptr, data, len, tag, nullptr, 0, n.data(), key_.data()) != 0) {
      return false;
    }
    // Block 0 of the keystream supplies the Poly1305 key, so the data starts at block 1. The null
    // output above made the previous call verify only.
    crypto_stream_chacha20_ietf_xor_ic(data, data, len, n.data(), 1, key_.data());
    return true;
  }
  EVP_CIPHER_CTX* c = dec_.get();
  int out = 0;
  // OpenSSL decrypts as it goes and checks the tag at the end; a second keystream pass puts
  // back the ciphertext of a packet that fails.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, n.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, body::kTagLen,
                          const_cast<std::uint8_t*>(tag)) != 1 ||
      EVP_DecryptUpdate(c, data, &out, data, static_cast<int>(len)) != 1) {
    return false;
  }
  if (EVP_DecryptFinal_ex(c, data + out, &out) == 1) return true;
  // XORing the same keystream twice cancels out, which restores the received bytes.
  crypto_stream_chacha20_ietf_xor_ic(data, data, len, n.data(), 1, key_.data());
  return false;
}

// ---- ChaCha20 ----

Result<ChaCha20Cipher> ChaCha20Cipher::make(const std::array<std::uint8_t, 32>& key,
                                            std::optional<Finger> finger, NonceCounterPtr counter) {
  ChaCha20Cipher out;
  out.key_ = key;
  out.finger_ = std::move(finger);
  out.counter_ = std::move(counter);
  // One context serves both directions because XORing with the keystream is its own inverse. There
  // is no libsodium fallback here: without a context apply_keystream fails.
  out.ctx_ = keyed(EVP_chacha20(), key.data(), true);
  if (!out.ctx_) return fail(Error::other(evp::last_error("chacha20 key setup failed")));
  return out;
}

ChaCha20Cipher::ChaCha20Cipher(const ChaCha20Cipher& o)
    : key_(o.key_), finger_(o.finger_), counter_(o.counter_), ctx_(evp::copy(o.ctx_)) {}

ChaCha20Cipher& ChaCha20Cipher::operator=(const ChaCha20Cipher& o) {
  // Copy, then move, as in the AEAD cipher, so the temporary wipes its own key.
  if (this != &o) *this = ChaCha20Cipher(o);
  return *this;
}

ChaCha20Cipher::~ChaCha20Cipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::size_t ChaCha20Cipher::tail_len() const {
  return finger_ ? body::IVSecretBody::kTailFinger : body::IVSecretBody::kTail;
}

bool ChaCha20Cipher::nonce_word(PacketNonce& nonce, std::array<std::uint8_t, 4>& word) const {
  if (!counter_) return chacha20_random_word(nonce, word);
  chacha20_counter_word(*counter_, nonce, word);
  return true;
}

Status ChaCha20Cipher::apply_keystream(const PacketNonce& nonce, std::uint8_t* data,
                                       std::size_t n) const {
  // OpenSSL's ChaCha20 IV: a 32-bit little-endian block counter (0 here), then the nonce.
  std::array<std::uint8_t, 16> iv{};
  // The offset of 4 leaves the block counter at zero, and the 12 nonce bytes fill the rest of the
  // 16-byte IV.
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  EVP_CIPHER_CTX* c = ctx_.get();
  int out = 0;
  if (!c || EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(c, data, &out, data, static_cast<int>(n)) != 1) {
    return fail(Error::other(evp::last_error("chacha20 failed")));
  }
  return {};
}

Status ChaCha20Cipher::encrypt(EnginePacket& p) const {
  using namespace body;
  PacketNonce nonce = packet_nonce(p.head());
  const PacketNonce header_nonce = nonce;
  const std::size_t d = p.data_len() - kHeaderLen;
  const std::size_t tail = tail_len();
  if (auto st = p.set_data_len(p.data_len() + tail); !st) return st;
  const std::size_t len = d + tail;
  if (len > kMaxSecretBody || len < tail) return fail(iv_overflow(len));
  std::array<std::uint8_t, 4> word;
  if (!nonce_word(nonce, word)) {
    return fail(Error::other("chacha20 random generator failed"));
  }
  std::uint8_t* payload = p.raw().data() + kHeaderLen;
  // No tag lies between data and word: 100 data bytes are followed by the word at 100..103 and the
  // finger at 104..115.
  std::copy(word.begin(), word.end(), payload + d);
  if (auto st = apply_keystream(nonce, payload, d); !st) return st;
  if (finger_) {
    // Covers the ciphertext only, under the header nonce; the word behind it is left out, just as
    // decrypt leaves it out.
    FingerBytes f = finger_->compute(header_nonce, std::span(payload, d));
    std::copy(f.begin(), f.end(), payload + d + kRandomLen);
  }
  p.set_encrypted(true);
  return {};
}

Status ChaCha20Cipher::decrypt(EnginePacket& p) const {
  using namespace body;
  if (!p.is_encrypted()) return fail(Error::other("not encrypt"));
  const std::size_t len = p.data_len() - kHeaderLen;
  const std::size_t tail = tail_len();
  if (len > kMaxSecretBody || len < tail) return fail(iv_overflow(len));
  PacketNonce nonce = packet_nonce(p.head());
  std::uint8_t* payload = p.raw().data() + kHeaderLen;
  if (finger_) {
    // Subtracting the whole 16-byte tail leaves exactly the ciphertext: a body of 116 bytes checks
    // the first 100 against the last 12.
    if (!finger_->matches(nonce, std::span(payload, len - IVSecretBody::kTailFinger),
                          std::span(payload + len - kFingerLen, kFingerLen))) {
      return fail(Error::other("ChaCha20 finger err"));
    }
  }
  const std::size_t d = len - tail;
  // Rebuilds the sender's nonce, after the finger has been checked against the header nonce.
  for (std::size_t i = 0; i < kRandomLen; ++i) nonce[8 + i] ^= payload[d + i];
  if (auto st = apply_keystream(nonce, payload, d); !st) return st;
  p.set_encrypted(false);
  (void)p.set_data_len(p.data_len() - tail);
  return {};
}

}  // namespace wexo
