/*
 * Tests the parsing and writing of control and error packets, the header changes for WireGuard
 * traffic, and the sending of broadcasts. The control tests work on bare bodies, without a header.
 * The broadcast tests use FakeTransport, which answers route lookups from a list and records what
 * is sent, so a test can check which members were reached directly and which bytes went to the
 * server. A broadcast goes to members with a direct route first, and the server is then told whom
 * to leave out.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "engine/cipher/cipher.h"
#include "engine/protocol/control_packet.h"
#include "engine/protocol/ip_turn.h"
#include "engine/tun_tap_device/broadcast.h"
#include "hex.h"

namespace wexo {
namespace {

// Sets out the shortest body for each sub type: 4 bytes for 1 and 2, 6 for type 6, and none for 3
// and 4. Longer bodies are accepted, as 1 with 8 and 5 with 9 show. Types 0 and 7 are refused
// whatever their length would allow.
TEST(ControlPacket, ParseTable) {
  struct Case {
    std::uint8_t sub_type;
    std::size_t body_len;
    const char* error;  // nullptr: parses
  } cases[] = {
      {1, 3, "len < 4"}, {1, 4, nullptr}, {1, 8, nullptr},       {2, 3, "len < 4"},
      {2, 4, nullptr},   {3, 0, nullptr}, {4, 0, nullptr},       {5, 9, nullptr},
      {6, 5, "len < 6"}, {6, 6, nullptr}, {7, 8, "Unsupported"}, {0, 8, "Unsupported"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body(c.body_len, 0);
    auto r = parse_control_packet(c.sub_type, body);
    if (c.error) {
      // The cast makes the sub type print as a number; a std::uint8_t would be streamed as a
      // character.
      ASSERT_FALSE(r) << int(c.sub_type) << "/" << c.body_len;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    } else {
      ASSERT_TRUE(r) << int(c.sub_type) << "/" << c.body_len;
      EXPECT_EQ(static_cast<int>(r->kind), c.sub_type);
    }
  }
}

// Time and epoch are two big-endian 16-bit fields at the start, so 12 34 00 07 reads as 0x1234 and
// 7. The writer fills just these four bytes.
TEST(ControlPacket, PingFieldsAndEchoedBody) {
  auto body = test::hex("12 34 00 07 AA BB CC DD");
  auto r = parse_control_packet(1, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->time(), 0x1234);
  EXPECT_EQ(r->epoch(), 7);
  EXPECT_EQ(r->body.size(), 8u);  // a pong echoes all 8 bytes
  std::array<std::uint8_t, 4> out{};
  write_ping_body(out, 0x1234, 7);
  EXPECT_EQ(test::to_hex(out), "12 34 00 07");
}

// Times are 16-bit. From 65530 to 4 the clock has wrapped, and the result is empty rather than the
// 10 that modular subtraction would give. Equal times are a valid delay of 0.
TEST(ControlPacket, PingDelayGivesNothingAcrossAClockWrap) {
  EXPECT_EQ(ping_delay(100, 130), std::optional<std::uint16_t>(30));
  EXPECT_EQ(ping_delay(130, 130), std::optional<std::uint16_t>(0));
  EXPECT_EQ(ping_delay(65530, 4), std::nullopt);
}

// The address comes first and the port after it, both big-endian: 40000 is 0x9C40. addr_packet_ip
// reads the address from the raw body and must agree with the parsed packet.
TEST(ControlPacket, AddrResponse) {
  std::array<std::uint8_t, 6> body{};
  write_addr_response_body(body, ipv4(192, 0, 2, 7), 40000);
  EXPECT_EQ(test::to_hex(body), "C0 00 02 07 9C 40");
  auto r = parse_control_packet(6, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addr_ip(), ipv4(192, 0, 2, 7));
  EXPECT_EQ(r->addr_port(), 40000);
  EXPECT_EQ(addr_packet_ip(body), ipv4(192, 0, 2, 7));
}

TEST(ErrorPacket, UnknownCodeCarriesUtf8Text) {
  // These three bytes form one valid UTF-8 character. 0xFF cannot occur in UTF-8, so the second
  // text is rejected as a whole, although 0x41 alone would be valid.
  auto ok = error_packet_text(std::vector<std::uint8_t>{0xE9, 0x94, 0x99});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "错");
  EXPECT_FALSE(error_packet_text(std::vector<std::uint8_t>{0xFF, 0x41}));
  EXPECT_TRUE(error_code_is_known(ErrorCode::KeyMissing));
  EXPECT_FALSE(error_code_is_known(static_cast<ErrorCode>(7)));
}

// body_len leaves out the 12-byte header, so data_packet(8) makes a 20-byte packet. The body
// counts up from 0, which makes a shifted or damaged copy easy to notice.
std::vector<std::uint8_t> data_packet(std::size_t body_len) {
  std::vector<std::uint8_t> buf(kHeaderLen + body_len + kSendRoom);
  auto p = *packet_new_encrypt(buf);
  p.write_header(header_start::kIpv4Data, ipv4(203, 0, 113, 2), ipv4(203, 0, 113, 255));
  for (std::size_t i = 0; i < body_len; ++i) buf[kHeaderLen + i] = static_cast<std::uint8_t>(i);
  return buf;
}

// Marking adds the 0x40 flag to the first byte and turns the third from 04 to 05. The length and
// the rest of the packet stay as they were.
TEST(IpTurn, WireGuardInPlace) {
  auto buf = data_packet(4);
  auto p = *packet_new_encrypt(buf);
  mark_wireguard_ipv4(p);
  EXPECT_EQ(test::to_hex(std::span(buf).first(4)), "42 04 05 66");
}

TEST(IpTurn, WireGuardCopyBounds) {
  auto buf = data_packet(4);
  auto p = *packet_new_encrypt(buf);
  std::vector<std::uint8_t> out(kPacketBufLen);
  auto copy = build_wireguard_copy(p, out);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->data_len(), p.data_len());
  EXPECT_EQ(test::to_hex(copy->buffer()), "42 04 05 66 CB 00 71 02 CB 00 71 FF 00 01 02 03");
  EXPECT_EQ(buf[2], 4);  // the given packet is untouched

  // One byte more than the output buffer holds: the copy is refused, not cut short.
  std::vector<std::uint8_t> big(kPacketBufLen + 1);
  auto over = build_wireguard_copy(*packet_new(big), out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "length overflow");
}

// A transport that records what is sent where.
struct FakeTransport {
  std::vector<std::uint32_t> routed;       // members with a direct route
  std::vector<std::uint32_t> failing;      // direct sends that fail
  std::vector<std::uint32_t> direct_sent;  // keys are the member addresses
  std::vector<std::vector<std::uint8_t>> to_server;

  std::optional<std::uint32_t> direct_route_of(std::uint32_t ip) {
    for (auto r : routed) {
      if (r == ip) return ip;
    }
    return std::nullopt;
  }
  // A failing send returns before it is recorded, so direct_sent holds successful sends and can be
  // compared with the addresses listed for the server.
  Status send_by_key(const EnginePacket& p, const std::uint32_t& key) {
    for (auto f : failing) {
      if (f == key) return fail(Error::other("send failed"));
    }
    direct_sent.push_back(key);
    return {};
  }
  Status send_to_server(const EnginePacket& p) {
    auto b = p.buffer();
    // Copies the bytes, since the packet is just a view of a buffer that the sender may reuse
    // after the call.
    to_server.emplace_back(b.begin(), b.end());
    return {};
  }
};

// Addresses count up from 203.0.113.10. n may be at most 246, after which the last octet would
// wrap round to 0.
std::vector<std::uint32_t> members(int n) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(ipv4(203, 0, 113, static_cast<std::uint8_t>(10 + i)));
  return out;
}

TEST(Broadcast, CollectTargetsSkipsOfflineAndWireGuard) {
  std::vector<BroadcastMember> list = {
      {ipv4(203, 0, 113, 3), true, false},
      {ipv4(203, 0, 113, 4), false, false},
      {ipv4(203, 0, 113, 5), true, true},
      {ipv4(203, 0, 113, 6), true, false},
  };
  // The lambda turns a list entry into a BroadcastMember; here the entries already are members, so
  // it returns them as they are. The order of the list is kept.
  auto t = collect_broadcast_targets(list, [](const BroadcastMember& m) { return m; });
  EXPECT_EQ(t, (std::vector<std::uint32_t>{ipv4(203, 0, 113, 3), ipv4(203, 0, 113, 6)}));
}

// The server must cover whoever was not reached directly. A failed send therefore leaves that
// member off the list of those already served. With twelve routed targets direct sending stops at
// nine, and the server handles the other three. While still connecting nothing goes to the server,
// even though two members are missed.
TEST(Broadcast, DirectAndServerCopies) {
  auto buf = data_packet(8);
  auto packet = *packet_new_encrypt(buf);
  Cipher none = Cipher::none();
  struct Case {
    const char* name;
    int targets;
    std::vector<int> routed;   // indexes of members with direct routes
    std::vector<int> failing;  // indexes whose direct send fails
    bool connected;
    std::size_t direct;
    int server;  // -1 nothing, 0 the packet unchanged, n: BroadcastExcept listing n
  } cases[] = {
      {"all direct", 3, {0, 1, 2}, {}, true, 3, -1},
      {"one without route", 3, {0, 1}, {}, true, 2, 2},
      {"none direct", 3, {}, {}, true, 0, 0},
      {"failed send", 3, {0, 1, 2}, {1}, true, 2, 2},
      {"twelve targets", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, true, 9, 9},
      {"connecting", 3, {0}, {}, false, 1, -1},
  };
  for (const auto& c : cases) {
    FakeTransport t;
    auto all = members(c.targets);
    for (int i : c.routed) t.routed.push_back(all[i]);
    for (int i : c.failing) t.failing.push_back(all[i]);
    ASSERT_TRUE(broadcast_ipv4(none, t, packet, c.connected, all)) << c.name;
    EXPECT_EQ(t.direct_sent.size(), c.direct) << c.name;
    if (c.server < 0) {
      EXPECT_TRUE(t.to_server.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(t.to_server.size(), 1u) << c.name;
    const auto& s = t.to_server[0];
    if (c.server == 0) {
      EXPECT_EQ(s, std::vector<std::uint8_t>(buf.begin(), buf.begin() + packet.data_len()));
      continue;
    }
    // 42 04 C9 FF, inner addresses, count, served addresses, the inner packet.
    ASSERT_EQ(s.size(), kHeaderLen + 1 + 4 * c.server + packet.data_len()) << c.name;
    EXPECT_EQ(test::to_hex(std::span(s).first(12)), "42 04 C9 FF CB 00 71 02 CB 00 71 FF");
    EXPECT_EQ(s[12], c.server);
    for (int i = 0; i < c.server; ++i) {
      // The top byte is widened to unsigned first, as 0xCB shifted by 24 does not fit a signed
      // int.
      std::uint32_t ip = (std::uint32_t{s[13 + 4 * i]} << 24) | (s[14 + 4 * i] << 16) |
                         (s[15 + 4 * i] << 8) | s[16 + 4 * i];
      // The addresses are listed in the order in which the direct sends succeeded.
      EXPECT_EQ(ip, t.direct_sent[i]) << c.name;
    }
    EXPECT_TRUE(std::equal(s.begin() + 13 + 4 * c.server, s.end(), buf.begin())) << c.name;
  }
}

// One of the two members has no route, which forces a packet for the server. Its size is 12 + 1 +
// 4 + 20 bytes plus the 32 that encryption adds, 69 in all.
TEST(Broadcast, ExceptPacketIsEncryptedWithTheServerCipher) {
  auto buf = data_packet(8);
  auto packet = *packet_new_encrypt(buf);
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  Cipher server = cipher_new_server_key(key, "token");
  FakeTransport t;
  auto all = members(2);
  t.routed = {all[0]};
  ASSERT_TRUE(broadcast_ipv4(server, t, packet, true, all));
  ASSERT_EQ(t.to_server.size(), 1u);
  auto& s = t.to_server[0];
  // 0x42 with the 0x80 bit set, which marks the packet as encrypted.
  EXPECT_EQ(s[0], 0xC2);
  EXPECT_EQ(s.size(), kHeaderLen + 1 + 4 + packet.data_len() + 32);
  std::vector<std::uint8_t> room(s);
  // The view is made over the buffer with its spare bytes, so its length has to be set back to the
  // 69 received bytes; otherwise decryption would take the spare bytes as part of the packet.
  room.resize(s.size() + 60);
  auto view = *packet_new(room);
  (void)view.set_data_len(s.size());
  ASSERT_TRUE(decrypt_ipv4(server, view));
  // After decryption the payload begins with the number of members already served, here one.
  EXPECT_EQ(view.payload()[0], 1);
}

// Both senders put the same kind of packet on the wire, 12 + 8 + 32 = 52 bytes, but one works on a
// copy and the other in the caller's buffer. The copying one must run first, because the second
// leaves buf marked and encrypted.
TEST(Broadcast, WireGuardSenders) {
  std::array<std::uint8_t, 32> key{};
  Cipher server = cipher_new_server_key(key, "token");
  auto buf = data_packet(8);
  auto packet = *packet_new_encrypt(buf);
  (void)packet.set_data_len(kHeaderLen + 8);
  const auto original = buf;

  FakeTransport copy_side;
  ASSERT_TRUE(copy_wireguard_via_server(copy_side, packet, server));
  EXPECT_EQ(buf, original);  // the broadcast still needs it as it was
  ASSERT_EQ(copy_side.to_server.size(), 1u);
  EXPECT_EQ(test::to_hex(std::span(copy_side.to_server[0]).first(4)), "C2 04 05 66");
  EXPECT_EQ(copy_side.to_server[0].size(), kHeaderLen + 8 + 32);

  FakeTransport in_place;
  ASSERT_TRUE(send_wireguard_via_server(in_place, packet, server));
  EXPECT_EQ(in_place.to_server[0].size(), kHeaderLen + 8 + 32);
  // The caller's own buffer now holds the encrypted packet, so it cannot be used as plain data
  // after this call.
  EXPECT_EQ(test::to_hex(std::span(buf).first(4)), "C2 04 05 66");
}

}  // namespace
}  // namespace wexo
