// The engine's per-packet work beside the bare OpenSSL AEAD call on the same bytes.
//
// send/ours:  adapter read stand-in (copy the IPv4 packet to offset 12), engine header, LZ4 rule
//             (when the compressor is on), encrypt in place, TCP frame header
//             ours_lz4: a compression try on every packet; ours_lz4_flows: the same with the
//             read loop's flow memory; ours_lz4_text: the same on text, which compresses;
//             ours_random_word (chacha20_poly1305): the nonce word drawn at random per packet,
//             as other members' engines do, where ours takes the engine's shared counter
// send/raw:   the same copy, then one in-place AEAD seal of the IPv4 packet with its tag
// recv/ours:  socket read stand-in (copy the frame), frame header check, packet view, TTL check,
//             decrypt in place, extension decoding, IPv4 view
// recv/raw:   the same copy, then one in-place AEAD open with tag check
// After the runs it prints ours / raw for every size and model.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/packet/ipv4.h"
#include "engine/protocol/compress.h"
#include "engine/protocol/packet.h"

namespace {

using namespace wexo;

constexpr std::size_t kSizes[] = {64, 512, 1400};

struct ModelSpec {
  const char* name;
  CipherModel model;
  const EVP_CIPHER* (*evp)();
};
const ModelSpec kModels[] = {
    {"chacha20_poly1305", CipherModel::Chacha20Poly1305, EVP_chacha20_poly1305},
    {"aes_gcm", CipherModel::AesGcm, EVP_aes_256_gcm},
};

// Prose for the text variant: a licence text of the system where there is one.
std::string prose() {
  std::ifstream f("/usr/share/common-licenses/GPL-3", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  if (s.size() > 8192) return s.substr(4096);
  return "Permission is granted to copy, distribute and modify this text provided that the notice "
         "stays with every copy; the program is distributed in the hope that it will be useful.\n";
}

// An IPv4/UDP packet of `size` bytes with random contents (what a tunnel mostly carries), or
// with prose when `text` is set.
std::vector<std::uint8_t> ipv4_packet(std::size_t size, bool text = false) {
  std::vector<std::uint8_t> p(size);
  std::mt19937 rng(7);
  const std::string words = text ? prose() : std::string();
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = text ? static_cast<std::uint8_t>(words[i % words.size()])
                : static_cast<std::uint8_t>(rng());
  }
  const std::uint8_t head[20] = {0x45,
                                 0,
                                 static_cast<std::uint8_t>(size >> 8),
                                 static_cast<std::uint8_t>(size),
                                 0,
                                 0,
                                 0,
                                 0,
                                 64,
                                 17,
                                 0,
                                 0,
                                 203,
                                 0,
                                 113,
                                 2,
                                 203,
                                 0,
                                 113,
                                 3};
  std::memcpy(p.data(), head, sizeof head);
  return p;
}

// The engine's client cipher: the ChaCha20 models with the nonce counter, unless `random_word`.
Cipher make_cipher(CipherModel model, bool finger, bool random_word = false) {
  const auto token = finger ? std::optional<std::string>("token") : std::nullopt;
  if (random_word) {
    return *cipher_new_password(model, std::string("benchmark password"), token, nullptr);
  }
  return *cipher_new_password(model, std::string("benchmark password"), token);
}

void write_frame_header(std::array<std::uint8_t, 4>& h, std::size_t len) {
  h = {0, static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
       static_cast<std::uint8_t>(len)};
}

enum class Lz4Try { None, EveryPacket, WithFlows, Text };

// The outbound path from the adapter read buffer to the frame handed to the TCP writer.
void send_ours(benchmark::State& state, const ModelSpec& m, std::size_t size, Lz4Try lz4,
               bool finger, bool random_word) {
  Cipher cipher = make_cipher(m.model, finger, random_word);
  auto ip = ipv4_packet(size, lz4 == Lz4Try::Text);
  const Compressor comp = lz4 == Lz4Try::None ? Compressor::None : Compressor::Lz4;
  std::vector<std::uint8_t> read_buf(kPacketBufLen), work(kPacketBufLen);
  std::array<std::uint8_t, 4> frame{};
  CompressFlows flows;
  for (auto _ : state) {
    std::memcpy(read_buf.data() + kHeaderLen, ip.data(), size);
    auto p = *packet_new(read_buf);
    (void)p.set_data_len(kHeaderLen + size);
    p.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 3));
    EnginePacket out = p;
    auto c = lz4 == Lz4Try::EveryPacket ? compress_data_packet(comp, p, work)
                                        : compress_data_packet(comp, p, work, flows);
    if (c && c->has_value()) out = **c;
    if (!encrypt_ipv4(cipher, out)) state.SkipWithError("encrypt failed");
    write_frame_header(frame, out.data_len());
    benchmark::DoNotOptimize(out.raw().data());
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void send_raw(benchmark::State& state, const ModelSpec& m, std::size_t size) {
  std::array<std::uint8_t, 32> key{1};
  std::array<std::uint8_t, 12> nonce{2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, m.evp(), nullptr, key.data(), nullptr);
  auto ip = ipv4_packet(size);
  std::vector<std::uint8_t> buf(kPacketBufLen);
  for (auto _ : state) {
    std::memcpy(buf.data(), ip.data(), size);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, buf.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + size);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same seal through libsodium's one-shot call, the primitive our ChaCha20-Poly1305 uses.
void send_raw_sodium(benchmark::State& state, std::size_t size) {
  std::array<std::uint8_t, 32> key{1};
  std::array<std::uint8_t, 12> nonce{2};
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  auto ip = ipv4_packet(size);
  std::vector<std::uint8_t> buf(kPacketBufLen);
  for (auto _ : state) {
    std::memcpy(buf.data(), ip.data(), size);
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + size, &tag_len,
                                                       buf.data(), size, nullptr, 0, nullptr,
                                                       nonce.data(), key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void recv_raw_sodium(benchmark::State& state, std::size_t size) {
  std::array<std::uint8_t, 32> key{1};
  std::array<std::uint8_t, 12> nonce{2};
  if (sodium_init() < 0) state.SkipWithError("libsodium");
  auto ip = ipv4_packet(size);
  std::vector<std::uint8_t> wire(size + 16 + 4), buf(kPacketBufLen);
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(wire.data() + 4, wire.data() + 4 + size,
                                                     &tag_len, ip.data(), size, nullptr, 0, nullptr,
                                                     nonce.data(), key.data());
  for (auto _ : state) {
    std::memcpy(buf.data(), wire.data(), wire.size());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data() + 4, nullptr, buf.data() + 4,
                                                           size, buf.data() + 4 + size, nullptr, 0,
                                                           nonce.data(), key.data()) != 0)
      state.SkipWithError("tag");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The receive path from a TCP frame to the IPv4 packet ready for the adapter.
void recv_ours(benchmark::State& state, const ModelSpec& m, std::size_t size, bool finger) {
  Cipher cipher = make_cipher(m.model, finger);
  auto ip = ipv4_packet(size);
  std::vector<std::uint8_t> send_buf(kPacketBufLen), recv_buf(kPacketBufLen), second(kPacketBufLen);
  std::memcpy(send_buf.data() + kHeaderLen, ip.data(), size);
  auto s = *packet_new(send_buf);
  (void)s.set_data_len(kHeaderLen + size);
  s.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 3));
  (void)encrypt_ipv4(cipher, s);
  std::vector<std::uint8_t> wire(4 + s.data_len());
  std::array<std::uint8_t, 4> h{};
  write_frame_header(h, s.data_len());
  std::memcpy(wire.data(), h.data(), 4);
  std::memcpy(wire.data() + 4, send_buf.data(), s.data_len());

  for (auto _ : state) {
    std::memcpy(recv_buf.data(), wire.data(), wire.size());
    const std::uint8_t* f = recv_buf.data();
    std::size_t len = (std::size_t{f[1]} << 16) | (f[2] << 8) | f[3];
    if (f[0] != 0 || len < kHeaderLen || len > kPacketBufLen) state.SkipWithError("frame");
    auto p = *packet_new(std::span(recv_buf.data() + 4, len));
    if (!p.ttl_acceptable()) state.SkipWithError("ttl");
    if (!decrypt_ipv4(cipher, p)) state.SkipWithError("decrypt failed");
    if (!decode_extension(p, second)) state.SkipWithError("extension");
    auto v = ipv4_view_parse(p.payload());
    if (!v) state.SkipWithError("ipv4");
    benchmark::DoNotOptimize(v->destination());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void recv_raw(benchmark::State& state, const ModelSpec& m, std::size_t size) {
  std::array<std::uint8_t, 32> key{1};
  std::array<std::uint8_t, 12> nonce{2};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, m.evp(), nullptr, key.data(), nonce.data());
  EVP_DecryptInit_ex(dec, m.evp(), nullptr, key.data(), nullptr);
  auto ip = ipv4_packet(size);
  std::vector<std::uint8_t> wire(size + 16 + 4), buf(kPacketBufLen);
  int n = 0;
  EVP_EncryptUpdate(enc, wire.data() + 4, &n, ip.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(enc, wire.data() + 4 + n, &n);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, wire.data() + 4 + size);
  for (auto _ : state) {
    std::memcpy(buf.data(), wire.data(), wire.size());
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, buf.data() + 4 + size);
    EVP_DecryptUpdate(dec, buf.data() + 4, &n, buf.data() + 4, static_cast<int>(size));
    if (EVP_DecryptFinal_ex(dec, buf.data() + 4 + n, &n) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr int kRepetitions = 10;

// Collects the per-iteration times so the ratios can be printed after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // CPU time, the least of the repetitions: on a shared machine the others only add what
      // other work took from this one, and the repetitions run interleaved, so a slow spell of
      // the host does not fall on one variant alone.
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Iteration && !ns_.count(r.run_name.function_name)) {
        ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf(
        "\nours / raw AEAD, CPU time, least of %d interleaved repetitions (same size, same run); "
        "target at 1400 bytes: <= 1.05\n",
        kRepetitions);
    std::printf("%-6s %-18s %5s  %-22s %8s %8s %6s\n", "path", "model", "size", "variant",
                "ours ns", "raw ns", "ratio");
    for (const char* dir : {"send", "recv"}) {
      for (const auto& m : kModels) {
        for (std::size_t size : kSizes) {
          std::string tail = std::string(m.name) + "/" + std::to_string(size);
          for (const char* base : {"raw", "raw_sodium"}) {
            auto raw = ns_.find(std::string(dir) + "/" + base + "/" + tail);
            if (raw == ns_.end()) continue;
            for (const char* variant : {"ours", "ours_random_word", "ours_lz4", "ours_lz4_flows",
                                        "ours_lz4_text", "ours_finger"}) {
              auto ours = ns_.find(std::string(dir) + "/" + variant + "/" + tail);
              if (ours == ns_.end()) continue;
              std::string label = variant;
              if (std::string(base) == "raw_sodium") label += " / libsodium";
              std::printf("%-6s %-18s %5zu  %-22s %8.1f %8.1f %6.3f\n", dir, m.name, size,
                          label.c_str(), ours->second, raw->second, ours->second / raw->second);
            }
          }
        }
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
};

void register_all() {
  auto reg = [](const std::string& name, auto&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), args...)
        ->Repetitions(kRepetitions)
        ->ComputeStatistics(
            "min",
            [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
  };
  for (const auto& m : kModels) {
    for (std::size_t size : kSizes) {
      std::string tail = std::string(m.name) + "/" + std::to_string(size);
      reg(("send/raw/" + tail), send_raw, m, size);
      if (m.model == CipherModel::Chacha20Poly1305) {
        reg(("send/raw_sodium/" + tail), send_raw_sodium, size);
        reg(("recv/raw_sodium/" + tail), recv_raw_sodium, size);
      }
      reg(("send/ours/" + tail), send_ours, m, size, Lz4Try::None, false, false);
      if (m.model == CipherModel::Chacha20Poly1305)
        reg(("send/ours_random_word/" + tail), send_ours, m, size, Lz4Try::None, false, true);
      reg(("send/ours_lz4/" + tail), send_ours, m, size, Lz4Try::EveryPacket, false, false);
      reg(("send/ours_lz4_flows/" + tail), send_ours, m, size, Lz4Try::WithFlows, false, false);
      reg(("send/ours_lz4_text/" + tail), send_ours, m, size, Lz4Try::Text, false, false);
      reg(("send/ours_finger/" + tail), send_ours, m, size, Lz4Try::None, true, false);
      reg(("recv/raw/" + tail), recv_raw, m, size);
      reg(("recv/ours/" + tail), recv_ours, m, size, false);
      reg(("recv/ours_finger/" + tail), recv_ours, m, size, true);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  // Repetitions interleaved unless the command line says otherwise (it comes later and wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
