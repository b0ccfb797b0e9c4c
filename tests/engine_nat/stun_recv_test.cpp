// Address-discovery answers on the main sockets: which datagrams are consumed and which change
// the NAT state.
#include <gtest/gtest.h>

#include "engine/nat/stun.h"

namespace wexo {
namespace {

namespace asio = boost::asio;
// Feeds datagrams straight to stun_recv_data and checks two separate results: its return value,
// which says whether the datagram was consumed, and the NAT snapshot, which says whether it was
// believed. A Fixture first makes one request per main socket, because an answer counts only if it
// matches a request made earlier. The tests then build answers from the recorded ids and servers,
// changing one detail at a time.
Ipv4 v4(const char* s) {
  return asio::ip::make_address_v4(s);
}

struct Fixture {
  NatTest nat = nat_test_new({"127.0.0.1:3478", "127.0.0.2:3478"}, std::nullopt, std::nullopt,
                             {40000, 40001}, 50000, true, PunchModel::All);
  stun::TransactionId id0, id1;
  SocketAddr to0, to1;  // where each request went
  Fixture() {
    auto r0 = stun_request(nat, 0);
    auto r1 = stun_request(nat, 1);
    EXPECT_TRUE(r0 && r1);
    // The transaction id is bytes 8 to 19 of the request, after the type, the length and the
    // cookie.
    std::copy(r0->bytes.begin() + 8, r0->bytes.begin() + 20, id0.begin());
    std::copy(r1->bytes.begin() + 8, r1->bytes.begin() + 20, id1.begin());
    to0 = r0->server;
    to1 = r1->server;
  }
  SocketAddr other_server(const SocketAddr& a) const {
    return SocketAddr(v4(a.address() == v4("127.0.0.1") ? "127.0.0.2" : "127.0.0.1"), 3478);
  }
};

std::vector<std::uint8_t> answer(const stun::TransactionId& id, const char* ip, std::uint16_t port,
                                 bool xored = true) {
  std::vector<std::uint8_t> out(256);
  stun::AnswerSpec answer_spec;
  answer_spec.id = id;
  answer_spec.mapped = stun::ipv4_address(v4(ip).to_uint(), port);
  answer_spec.xor_mapped = xored;
  out.resize(stun::encode_answer(answer_spec, out));
  return out;
}

TEST(StunRequest, BytesAndMarker) {
  Fixture f;
  auto r = stun_request(f.nat, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes[0], 0x00);
  EXPECT_EQ(r->bytes[1], 0x01);
  // The final four bytes are the change flags. Zero asks for no change, so the answer should come
  // from the very address that was asked, which the table below relies on.
  EXPECT_EQ(std::vector<std::uint8_t>(r->bytes.end() - 4, r->bytes.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(stun::transaction_head(f.id0), kStunRequestMarker);
  EXPECT_EQ(r->server.port(), 3478);
  NatTest empty = nat_test_new({}, std::nullopt, std::nullopt, {1}, 2, true, PunchModel::All);
  EXPECT_FALSE(stun_request(empty, 0));
}

// Each row is consumed, even when its content is refused, so a bad answer is not passed on as
// other traffic. The state changes only when the source, the id and the socket index belong to the
// same request and the mapped address is public.
TEST(StunRecvData, Table) {
  enum Source { SentTo, OtherServer, Mapped6, Stranger, OtherPort };
  struct Case {
    const char* what;
    std::size_t index;
    Source source;
    int which_id;  // 0, 1, or -1 for an id nobody sent
    const char* mapped;
    bool consumed;
    bool changes;
  };
  for (const auto& c : std::vector<Case>{
           {"answer to socket 0", 0, SentTo, 0, "61.120.5.7", true, true},
           {"answer to socket 1", 1, SentTo, 1, "61.120.5.7", true, true},
           {"mapped IPv6 source", 0, Mapped6, 0, "61.120.5.7", true, true},
           {"from the server the request did not go to", 0, OtherServer, 0, "61.120.5.7", true,
            false},
           {"not from a server", 0, Stranger, 0, "61.120.5.7", true, false},
           {"server address, other port", 0, OtherPort, 0, "61.120.5.7", true, false},
           {"id sent by the other socket", 0, SentTo, 1, "61.120.5.7", true, false},
           {"id never sent", 0, SentTo, -1, "61.120.5.7", true, false},
           {"private mapped address", 0, SentTo, 0, "10.0.0.5", true, false},
           {"sub socket index", 5, SentTo, 0, "61.120.5.7", true, false},
       }) {
    // A new fixture per row keeps an accepted answer from affecting the rows after it.
    Fixture f;
    stun::TransactionId id = c.which_id == 0 ? f.id0 : c.which_id == 1 ? f.id1 : f.id0;
    // Only the last byte is flipped, so the id keeps the leading marker of a real request and must
    // be refused by its remaining bytes.
    if (c.which_id < 0) id[11] ^= 0xFF;
    const SocketAddr to = c.index == 1 ? f.to1 : f.to0;
    SocketAddr source = to;
    if (c.source == OtherServer) source = f.other_server(to);
    if (c.source == Stranger) source = SocketAddr(v4("127.0.0.9"), 3478);
    if (c.source == OtherPort) source = SocketAddr(to.address(), 3479);
    if (c.source == Mapped6) {
      source = SocketAddr(asio::ip::make_address_v6("::ffff:" + to.address().to_string()), 3478);
    }
    const NatInfo before = f.nat.nat_info_snapshot();
    EXPECT_EQ(stun_recv_data(f.nat, c.index, source, answer(id, c.mapped, 4321)), c.consumed)
        << c.what;
    const NatInfo after = f.nat.nat_info_snapshot();
    EXPECT_EQ(after != before, c.changes) << c.what;
    if (c.changes) {
      EXPECT_EQ(after.public_ports[c.index], 4321) << c.what;
      EXPECT_EQ(after.public_ips, std::vector<Ipv4>{v4("61.120.5.7")}) << c.what;
    }
  }
}

TEST(StunRecvData, OnlyBindingSuccessIsConsumed) {
  Fixture f;
  const SocketAddr server = f.to0;
  auto good = answer(f.id0, "61.120.5.7", 1000);
  // Every cut of a real answer starting 01 01 is consumed and changes nothing.
  for (std::size_t n = 2; n < good.size(); ++n) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + n);
    EXPECT_TRUE(stun_recv_data(f.nat, 0, server, cut)) << n;
  }
  EXPECT_EQ(f.nat.nat_info_snapshot().public_ports[0], 0);
  auto other = good;
  // Types 01 02 and 02 01 each differ from 01 01 in one byte, so both bytes have to be compared.
  other[1] = 0x02;
  EXPECT_FALSE(stun_recv_data(f.nat, 0, server, other));
  other[0] = 0x02;
  other[1] = 0x01;
  EXPECT_FALSE(stun_recv_data(f.nat, 0, server, other));
  // The untouched answer still works after all the cuts, so a damaged datagram with the right id
  // must not use up the pending request.
  EXPECT_TRUE(stun_recv_data(f.nat, 0, server, good));
  EXPECT_EQ(f.nat.nat_info_snapshot().public_ports[0], 1000);
}

}  // namespace
}  // namespace wexo
