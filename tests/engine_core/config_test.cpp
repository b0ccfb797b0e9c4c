/*
 * Pins down how raw parameters become an engine config: which are refused and with which text, how
 * accepted ones are rewritten, and what is derived from the result. The config tests take the
 * parameters from base(), edit the fields they care about and move them into engine_config_new,
 * which yields either a config or an error. The secret hash, the basic info and the debug text are
 * then computed from that config. The display texts and the registration address check stand apart
 * and need no config.
 */
#include "engine/core/config.h"

#include <gtest/gtest.h>

#include "engine/core/callback.h"
#include "engine/core/device.h"

namespace wexo {
namespace {

// A set that passes the checks as it stands, so a failure in a test comes from the field it
// edited. The server address is numeric, which keeps name servers out of it.
ConfigParams base() {
  ConfigParams p;
  p.token = "tok";
  p.device_id = "dev";
  p.name = "name";
  p.server_address = "192.0.2.1:29872";
  return p;
}

// Lengths 1 to 128 pass and 0 or 129 fail, so an empty token also reads "too long". The texts are
// compared exactly, so rewording one breaks this test.
TEST(EngineConfigNew, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    // A plain function pointer takes lambdas without captures, so an edit depends on nothing but
    // the parameters it is given.
    void (*edit)(ConfigParams&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"token 128", [](ConfigParams& p) { p.token = std::string(128, 't'); }, nullptr},
      {"token 129", [](ConfigParams& p) { p.token = std::string(129, 't'); }, "token too long"},
      {"token empty", [](ConfigParams& p) { p.token.clear(); }, "token too long"},
      {"token before device_id",
       [](ConfigParams& p) {
         // Clearing device_id alone gives its own error, so getting the token's text with both
         // cleared proves the token is checked first.
         p.token.clear();
         p.device_id.clear();
       },
       "token too long"},
      {"device_id empty", [](ConfigParams& p) { p.device_id.clear(); }, "device_id too long"},
      {"device_id 129", [](ConfigParams& p) { p.device_id = std::string(129, 'd'); },
       "device_id too long"},
      {"name empty", [](ConfigParams& p) { p.name.clear(); }, "name too long"},
      {"name 129", [](ConfigParams& p) { p.name = std::string(129, 'n'); }, "name too long"},
      {"ws", [](ConfigParams& p) { p.server_address = "WS://192.0.2.1:1"; }, "Ws not supported"},
      {"wss", [](ConfigParams& p) { p.server_address = "wss://192.0.2.1:1"; }, "Wss not supported"},
      {"unresolvable", [](ConfigParams& p) { p.server_address = "no-port-here"; },
       "DNS query failed no-port-here"},
      {"unknown local device", [](ConfigParams& p) { p.local_device_name = "nosuch0"; },
       "No network card with name nosuch0 found"},
  };
  for (const auto& c : cases) {
    // A fresh set for each row: the edits must not add up, and the previous set was moved away.
    auto p = base();
    c.edit(p);
    auto r = engine_config_new(std::move(p));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    } else {
      // The streamed message is evaluated only on failure, so error() is not called on a result
      // that holds a config.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
    }
  }
}

// The scheme is matched without regard to case, picks the protocol and is cut from the stored
// text; without one the protocol is UDP.
TEST(EngineConfigNew, SchemeGivesProtocolAndAddressText) {
  struct Case {
    const char* text;
    ConnectProtocol protocol;
    const char* stored;
  };
  const Case cases[] = {
      {"TCP://192.0.2.1:5", ConnectProtocol::TCP, "192.0.2.1:5"},
      {"udp://192.0.2.1:5", ConnectProtocol::UDP, "192.0.2.1:5"},
      {"192.0.2.1:5", ConnectProtocol::UDP, "192.0.2.1:5"},
  };
  for (const auto& c : cases) {
    auto p = base();
    p.server_address = c.text;
    auto r = engine_config_new(std::move(p));
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->protocol, c.protocol) << c.text;
    EXPECT_EQ(r->server_address_str, c.stored) << c.text;
    EXPECT_EQ(addr_text(r->server_address), "192.0.2.1:5");
  }
}

TEST(EngineConfigNew, NormalisesListsAndDefaults) {
  auto p = base();
  // A missing port becomes 3478 here and 53 for name servers. The bare IPv6 address stays as it is
  // in this list, while the name server list puts it in brackets and adds the port.
  p.stun_server = {"192.0.2.7", "stun.test", "stun.test:3479", "2001:db8::1"};
  p.name_servers = {"192.0.2.53", "192.0.2.53:5353", "2001:db8::1", "[2001:db8::1]:5353"};
  const Ipv4 g1({198, 51, 100, 1}), g2({198, 51, 100, 2}), g3({198, 51, 100, 3});
  p.in_ips = {
      {0x0A010203, 0xFFFF0000, g1}, {0xC0A80100, 0xFFFFFF00, g2}, {0x0A000000, 0xFF000000, g3}};
  auto r = engine_config_new(std::move(p));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stun_server, (std::vector<std::string>{"192.0.2.7:3478", "stun.test:3478",
                                                      "stun.test:3479", "2001:db8::1"}));
  EXPECT_EQ(r->name_servers, (std::vector<std::string>{"192.0.2.53:53", "192.0.2.53:5353",
                                                       "[2001:db8::1]:53", "[2001:db8::1]:5353"}));
  EXPECT_EQ(r->in_ips, (std::vector<InIp>{{0xC0A80100, 0xFFFFFF00, g2},
                                          {0x0A010000, 0xFFFF0000, g1},
                                          {0x0A000000, 0xFF000000, g3}}));
  EXPECT_EQ(r->client_version, "");
  // base() sets no MTU, so this is the default.
  EXPECT_EQ(base_config_info_new(*r).mtu, 1420u);
}

TEST(ClientSecretHash, DependsOnPasswordModelAndToken) {
  // The result is dereferenced unchecked, so callers must pass values that engine_config_new
  // accepts, such as a non-empty token.
  auto make = [](std::optional<std::string> pw, CipherModel m, std::string token,
                 std::string name) {
    auto p = base();
    p.password = std::move(pw);
    p.cipher_model = m;
    p.token = std::move(token);
    p.name = std::move(name);
    return compute_client_secret_hash(*engine_config_new(std::move(p)));
  };
  // No hash without a password, nor with a password when the cipher is None.
  EXPECT_FALSE(make(std::nullopt, CipherModel::AesGcm, "t", "a"));
  EXPECT_FALSE(make("pw", CipherModel::None, "t", "a"));
  auto h = make("pw", CipherModel::AesGcm, "t", "a");
  ASSERT_TRUE(h);
  // Only the name differs here, and it must not change the hash.
  EXPECT_EQ(h, make("pw", CipherModel::AesGcm, "t", "b"));
  EXPECT_NE(h, make("pw2", CipherModel::AesGcm, "t", "a"));
  EXPECT_NE(h, make("pw", CipherModel::AesGcm, "t2", "a"));
  EXPECT_NE(h, make("pw", CipherModel::Chacha20, "t", "a"));
  EXPECT_TRUE(make("pw", CipherModel::Xor, "t", "a"));
}

TEST(ConfigDebugText, MasksSecrets) {
  auto p = base();
  p.token = "very-secret-token";
  p.password = "very-secret-password";
  p.device_id = "very-secret-machine-code";  // with the public salt it opens the node's config
  p.cipher_model = CipherModel::AesGcm;
  auto c = *engine_config_new(std::move(p));
  // The three secrets share one prefix, so a single search per text covers them all.
  for (const auto& text : {debug_text(c), debug_text(base_config_info_new(c))}) {
    EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  }
  // Guards against passing the search above with an empty text.
  EXPECT_NE(debug_text(c).find("Config { tap: false"), std::string::npos);
}

// Absent parts are left out along with their labels, but the trailing space stays; an empty
// version still prints its label.
TEST(CallbackRecords, DisplayTexts) {
  EXPECT_EQ(display(ErrorInfo{ErrorType::Disconnect, std::nullopt, std::nullopt}),
            "ErrorType=Disconnect ");
  EXPECT_EQ(display(ErrorInfo{ErrorType::Warn, "x", Error::other("y")}),
            "ErrorType=Warn ,msg=x ,source=y ");
  EXPECT_EQ(display(HandshakeInfo{std::nullopt, std::nullopt, "1.2.16"}),
            "no_secret server version=1.2.16");
  EXPECT_EQ(display(HandshakeInfo{std::nullopt, "F", "V"}), "finger=F ,server version=V");
  EXPECT_EQ(display(TunDeviceInfo{"wexo-tun", ""}), "name=wexo-tun ,version=");
}

}  // namespace
}  // namespace wexo

namespace wexo {
namespace {

TEST(RegistrationAddress, OnlyUnicastHostsOnContiguousMasksOfAtLeastEightBits) {
  auto ip = [](const char* text) { return boost::asio::ip::make_address_v4(text).to_uint(); };
  struct Case {
    const char* address;
    const char* netmask;
    bool ok;
  };
  // Under a /30 the last two bits are the host part: .9 ends in 01 and passes, .11 ends in 11 and
  // is the broadcast address. A /31 or /32 has no room for separate network and broadcast
  // addresses, so .2 passes there although its /31 host bit is 0.
  const Case cases[] = {
      {"198.51.100.2", "255.255.255.0", true},
      {"203.0.113.9", "255.255.255.252", true},
      {"203.0.113.11", "255.255.255.252", false},  // the /30's broadcast address
      {"198.51.100.2", "255.0.0.0", true},
      {"198.51.100.2", "255.255.255.255", true},
      {"198.51.100.2", "255.255.255.254", true},
      {"198.51.100.2", "128.0.0.0", false},  // 128.0.0.0/1 into the tunnel
      {"198.51.100.2", "254.0.0.0", false},  // /7
      {"198.51.100.2", "0.0.0.0", false},
      {"198.51.100.2", "255.0.255.0", false},      // not contiguous
      {"198.51.100.2", "255.255.255.253", false},  // not contiguous
      {"127.0.0.1", "255.255.255.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"0.0.0.5", "255.255.255.0", false},
      {"224.0.0.5", "255.255.255.0", false},
      {"239.1.2.3", "255.255.255.0", false},
      {"198.51.100.0", "255.255.255.0", false},    // the network itself
      {"198.51.100.255", "255.255.255.0", false},  // its broadcast address
  };
  for (const auto& c : cases) {
    auto problem = registration_address_problem(ip(c.address), ip(c.netmask));
    // No problem means accepted. value_or covers a row that was accepted against expectation and
    // so has no text to print.
    EXPECT_EQ(!problem, c.ok) << c.address << "/" << c.netmask << ": " << problem.value_or("");
  }
}

}  // namespace
}  // namespace wexo
