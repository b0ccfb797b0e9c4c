// The machine-code token and the node-configuration decryption against an independent use of
// OpenSSL (the configuration server's side), and the ServerConfig text reader.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "src/config/machine_token.h"
#include "src/config/node_config.h"

namespace zul {
namespace {

using Bytes = std::vector<unsigned char>;

// SHA-256 gives 32 bytes, which is also the key length of ChaCha20-Poly1305, so the digest serves
// as the key without further work.
Bytes sha(const std::string& s) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string hex(const Bytes& b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High half first, in lower case: 0xaf becomes "af". unhex reads the pairs back in the same
    // order.
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes b;
  // Comparing i + 1 with the size handles empty text and leaves out an odd last digit.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

// ChaCha20-Poly1305 seal (sealed = ciphertext || tag) or open; open gives nullopt on a bad tag.
std::optional<Bytes> aead(bool seal, const Bytes& key, const Bytes& nonce, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for the input and a 16-byte tag. Sealing fills all of it, while opening cuts it to the
  // plaintext length below.
  Bytes out(in.size() + 16);
  int len = 0, fin = 0;
  bool ok;
  if (seal) {
    // The order matters, and && keeps it: the tag exists only after the final step, and it is
    // written right behind the ciphertext.
    ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) &&
         EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) &&
         EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
  } else {
    // The last 16 bytes are the tag, so opening needs an input of at least that length.
    Bytes tag(in.end() - 16, in.end());
    // The tag has to be set before the final step, because that step compares it. Its result
    // decides whether the decrypted bytes may be used.
    ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) &&
         EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size() - 16)) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) &&
         EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) > 0;
    out.resize(in.size() - 16);
  }
  // Freed before the result is looked at, so a failed step does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

const std::string kCode(64, 'c');

TEST(MachineToken, OpensWithTheSaltAndHasTheFixedShape) {
  auto token = make_machine_token_with(kCode, "0123456789012345678901234", 1700000000123);
  ASSERT_TRUE(token);
  // The plaintext is 144 bytes: 42 of JSON syntax and names, 64 of code, 13 of time and 25 of
  // salt. With the tag that makes 160 bytes or 320 hex digits; 24 digits of nonce and 25
  // characters of envelope bring it to 369.
  EXPECT_EQ(token->size(), 369u);
  EXPECT_EQ(token->find_first_of(" \n\r\tABCDEF"), std::string::npos);
  auto env = nlohmann::ordered_json::parse(*token);
  // Needs ordered_json: the plain json type sorts its keys and would put "ciphertext" first
  // whatever the token says.
  EXPECT_EQ(env.begin().key(), "iv");
  // The key is the SHA-256 of the salt alone; the machine code is part of the sealed text, not of
  // the key.
  auto plain =
      aead(false, sha("0123456789012345678901234"), unhex(env["iv"]), unhex(env["ciphertext"]));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()),
            "{\"machine_code\":\"" + kCode +
                "\",\"timestamp\":1700000000123,\"salt\":\"0123456789012345678901234\"}");
  // One changed digit of the ciphertext fails on the tag.
  std::string ct = env["ciphertext"];
  // Picks a digit that differs from the present one, so the text is changed whatever it held.
  ct[10] = ct[10] == '0' ? '1' : '0';
  EXPECT_FALSE(aead(false, sha("0123456789012345678901234"), unhex(env["iv"]), unhex(ct)));
}

// Code, salt and time are the same in both calls, so the nonce is what makes the two tokens
// differ.
TEST(MachineToken, EveryTokenHasItsOwnNonce) {
  auto a = nlohmann::json::parse(*make_machine_token_with(kCode, "s", 5));
  auto b = nlohmann::json::parse(*make_machine_token_with(kCode, "s", 5));
  EXPECT_NE(a["iv"], b["iv"]);
  EXPECT_NE(a["ciphertext"], b["ciphertext"]);
}

TEST(MachineToken, SaltComesFromTheEnvironmentElseTheDefault) {
  ::unsetenv("ZUL_MACHINE_TOKEN_SALT");
  // The environment belongs to the whole process, so the variable is cleared before and after. The
  // value is read at each call, not kept from the first, or the change below would go unseen.
  EXPECT_EQ(machine_token_salt(), std::string(kDefaultMachineTokenSalt));
  EXPECT_EQ(kDefaultMachineTokenSalt.size(), 25u);
  ::setenv("ZUL_MACHINE_TOKEN_SALT", "another-salt-of-25-chars!", 1);
  EXPECT_EQ(machine_token_salt(), "another-salt-of-25-chars!");
  ::unsetenv("ZUL_MACHINE_TOKEN_SALT");
}

// The start-up warning: present only while the built-in default is in use, and it never carries
// the salt itself.
TEST(MachineToken, WarningWhileTheBuiltInSaltIsInUse) {
  ::unsetenv("ZUL_MACHINE_TOKEN_SALT");
  auto warning = default_salt_warning();
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("ZUL_MACHINE_TOKEN_SALT"), std::string::npos);
  EXPECT_EQ(warning->find(std::string(kDefaultMachineTokenSalt)), std::string::npos);
  ::setenv("ZUL_MACHINE_TOKEN_SALT", "deployment-salt", 1);
  EXPECT_FALSE(default_salt_warning());
  ::unsetenv("ZUL_MACHINE_TOKEN_SALT");
}

// What the configuration server sends for a node: sealed for a machine code and a window.
std::pair<std::string, std::string> seal(const std::string& code, long long window,
                                         const std::string& plaintext, std::size_t tag_len = 16) {
  // The key is the SHA-256 of the code followed by the window number in decimal: for window 3 the
  // hashed text ends in "c3". The nonce is the first 12 bytes of that digest, so the receiver can
  // derive both and neither is sent.
  Bytes key = sha(code + std::to_string(window));
  Bytes nonce(key.begin(), key.begin() + 12);
  auto sealed = *aead(true, key, nonce, Bytes(plaintext.begin(), plaintext.end()));
  // With 16 the cut falls between ciphertext and tag; with 20 the last four ciphertext bytes move
  // into the second member.
  std::size_t split = sealed.size() - tag_len;
  return {hex(Bytes(sealed.begin(), sealed.begin() + split)),
          hex(Bytes(sealed.begin() + split, sealed.end()))};
}

const std::string kNodeJson =
    R"({"server_id":"n1","server_name":"节点","server_ip":"198.51.100.7","server_port":29872,)"
    R"("server_api_port":29873,"token":"tok","password":"pw"})";
// Has to agree with kNodeJson member for member, since a decrypted configuration is compared with
// it.
const ServerConfig kNode{"n1", "节点", "198.51.100.7", 29872, 29873, "tok", "pw"};

// The window is the time divided by 120000, rounded towards zero. So -1 falls in window 0 just as
// 119999 does, and -120001 in window -1. The last time is an exact multiple, 14166667 * 120000,
// the first millisecond of its window.
TEST(NodeConfig, WindowEdges) {
  struct Case {
    long long time;
    long long window;
  } cases[] = {{120000, 1},
               {119999, 0},
               {0, 0},
               {-1, 0},
               {-120000, -1},
               {-120001, -1},
               {1700000040000, 14166667}};
  for (const auto& c : cases) {
    auto [body, tag] = seal(kCode, c.window, kNodeJson);
    auto config = decrypt_node_config(kCode, c.time, body, tag);
    ASSERT_TRUE(config) << c.time << ": " << config.error().chain();
    EXPECT_EQ(*config, kNode);
    // The neighbouring window does not open it.
    auto next = decrypt_node_config(kCode, (c.window + 1) * kConfigWindowMs, body, tag);
    // For window -1 the neighbour is time 0, which lies in window 0.
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "配置解密：无法解密节点配置，请确认设备绑定和服务器时间一致");
  }
}

TEST(NodeConfig, FailuresInTheOrderOfTheChecks) {
  // The body's digits are checked first, then the tag's, and then the text is opened; the first
  // case has both wrong and gets the body's message. An odd number of digits counts as bad hex. An
  // empty tag is valid hex for no bytes, so it fails later, when opening.
  auto [body, tag] = seal(kCode, 3, kNodeJson);
  const long long t = 3 * kConfigWindowMs + 5;
  struct Case {
    std::string code, body, tag;
    const char* message;
  } cases[] = {
      {kCode, "zz", "0g", "配置解密：加密配置密文不是合法十六进制"},
      {kCode, body + "0", tag, "配置解密：加密配置密文不是合法十六进制"},
      {kCode, body, tag.substr(1), "配置解密：认证标签不是合法十六进制"},
      {kCode, body, "", "配置解密：无法解密节点配置，请确认设备绑定和服务器时间一致"},
      {std::string(64, 'd'), body, tag,
       "配置解密：无法解密节点配置，请确认设备绑定和服务器时间一致"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_node_config(c.code, t, c.body, c.tag);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Digits of either case decode alike; the split between the two members plays no part.
  auto upper = body;
  // Raises just the body and leaves the tag in lower case, so the two members differ in case
  // within one call.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(decrypt_node_config(kCode, t, upper, tag));
  auto [short_body, long_tag] = seal(kCode, 3, kNodeJson, 20);
  EXPECT_TRUE(decrypt_node_config(kCode, t, short_body, long_tag));
}

TEST(NodeConfig, PlaintextThatIsNoServerConfig) {
  // Time 7 lies in window 0, the window the texts are sealed for. Opening therefore succeeds and
  // what remains to fail is the reading. An absent server_api_port becomes 18080, but null is an
  // error and does not take the default.
  const long long t = 7;
  struct Case {
    std::string plain;
    std::optional<std::uint16_t> api_port;  // none: the format message
  } cases[] = {
      {R"({"server_id":"a","server_name":"b","server_ip":"c","server_port":1,"token":"t","password":"p"})",
       18080},
      {R"({"server_id":"a","server_name":"b","server_ip":"c","server_port":1,"x":[{"y":null}],)"
       R"("server_api_port":2,"token":"t","password":"p"})",
       2},
      {R"({"server_id":"a","server_name":"b","server_ip":"c","server_port":1,"server_api_port":null,"token":"t","password":"p"})",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [body, tag] = seal(kCode, 0, c.plain);
    auto r = decrypt_node_config(kCode, t, body, tag);
    if (c.api_port) {
      ASSERT_TRUE(r) << c.plain << ": " << r.error().chain();
      EXPECT_EQ(r->server_api_port, *c.api_port);
    } else {
      ASSERT_FALSE(r) << c.plain;
      EXPECT_EQ(r.error().message(), "配置解密：解密后的节点配置格式错误");
    }
  }
}

// An array gives the members by position. The one with four elements reports length 5, because
// server_api_port may be absent and the shortage shows at token, the sixth. Missing members are
// named in declared order, whatever order the text has.
TEST(NodeConfig, ReaderTexts) {
  struct Case {
    std::string text;
    const char* error;  // prefix of the failure text, nullptr for a success
  } cases[] = {
      {R"(["a","b","c",1,2,"t","p"])", nullptr},
      {"  " + kNodeJson + " \n ", nullptr},
      {R"({"server_id":"a"})", "missing field `server_name`"},
      {R"({"token":"t","server_ip":"c"})", "missing field `server_id`"},
      {R"({"server_id":"a","server_id":"a"})", "duplicate field `server_id`"},
      {R"({"server_id":"a","server_name":"b","server_ip":"c","server_port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"server_id":"a","server_name":"b","server_ip":"c","server_port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"server_id":"a","server_name":"b","server_ip":"c","server_port":1.5})",
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"server_id":null})", "invalid type: null, expected a string"},
      {R"(["a","b","c",1])", "invalid length 5, expected struct ServerConfig with 7 elements"},
      {R"(["a","b"])", "invalid length 2, expected struct ServerConfig with 7 elements"},
      {R"(["a","b","c",1,2,"t","p","x"])", "trailing characters"},
      {kNodeJson + " {}", "trailing characters"},
      {"\"text\"", "invalid type: string (content hidden), expected struct ServerConfig"},
      {"", "EOF while parsing a value"},
      {R"({"server_id" "a"})", "expected `:`"},
      {R"({"server_id":"a",})", "trailing comma"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_server_config(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().chain();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 matches at the start or not at all, which makes this a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << " -> " << r.error().message();
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
  }
  // A secret in the wrong place never shows in the failure text.
  auto r = deserialize_server_config(R"(["a","b","c",1,"secret-token","secret-pw"])");
  // "secret-token" stands where server_api_port belongs, so the type error concerns the secret
  // itself and its text must be kept out.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace zul
