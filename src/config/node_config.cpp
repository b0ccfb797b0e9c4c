/*
 * Opens a node configuration sealed for one device and turns it into a ServerConfig.
 * decrypt_node_config derives the key from the machine code and the server time, joins the two
 * hexadecimal parts, opens them and passes the plaintext to deserialize_server_config, whose
 * reader takes the object or the array form. The time given must fall in the same window as the
 * one used for sealing, or the key differs and opening fails.
 */
#include "src/config/node_config.h"

#include <array>
#include <optional>

#include "src/config/json_text.h"
#include "src/core/log.h"

namespace zul {
namespace {

// A key's position here is its field id: read() switches on it, seen is indexed by it, and the
// array form takes its elements in this order. A reordering has to be carried over to read() and
// kApiPortField.
constexpr std::array<std::string_view, 7> kServerConfigKeys = {
    "server_id", "server_name", "server_ip", "server_port", "server_api_port", "token", "password"};
constexpr const char* kServerConfigName = "struct ServerConfig";
constexpr const char* kServerConfigLen = "struct ServerConfig with 7 elements";
// The one field an object may leave out; config then keeps the port value it was default-made
// with.
constexpr int kApiPortField = 4;

struct ServerConfigFields {
  std::array<bool, 7> seen{};
  ServerConfig config;

  void read(json_text::Reader& r, int id) {
    switch (id) {
      case 0:
        config.server_id = r.read_text();
        break;
      case 1:
        config.server_name = r.read_text();
        break;
      case 2:
        config.server_ip = r.read_text();
        break;
      case 3:
        config.server_port = r.read_u16();
        break;
      case 4:
        config.server_api_port = r.read_u16();
        break;
      case 5:
        config.token = r.read_text();
        break;
      case 6:
        config.password = r.read_text();
        break;
    }
    seen[static_cast<std::size_t>(id)] = true;
  }
};

ServerConfig read_server_config(json_text::Reader& r) {
  ServerConfigFields f;
  if (r.at_array()) {
    auto seq = r.seq_begin();
    for (int id = 0; id < 7; ++id) {
      if (r.seq_next(seq)) {
        // With four elements, ids 0 to 3 are read, id 4 is passed over and id 5 is reported as
        // "invalid length 5".
        f.read(r, id);
      } else if (id != kApiPortField) {
        r.fail("invalid length " + std::to_string(id) + ", expected " + kServerConfigLen);
      }
    }
    r.seq_end(seq);
    return f.config;
  }
  r.read_object(kServerConfigName, [&](const std::string& key) {
    int id = server_config_field_id(key);
    if (id < 0) {
      r.skip_value();
      return;
    }
    if (f.seen[static_cast<std::size_t>(id)]) r.fail("duplicate field `" + key + "`");
    f.read(r, id);
  });
  // Runs after the whole object, in table order, so the order of keys in the text does not decide
  // which missing field comes first.
  for (int id = 0; id < 7; ++id) {
    if (!f.seen[static_cast<std::size_t>(id)] && id != kApiPortField) {
      r.fail("missing field `" + std::string(kServerConfigKeys[static_cast<std::size_t>(id)]) +
             "`");
    }
  }
  return f.config;
}

}  // namespace

int server_config_field_id(std::string_view key) {
  for (std::size_t i = 0; i < kServerConfigKeys.size(); ++i) {
    if (kServerConfigKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

Result<ServerConfig> deserialize_server_config(std::string_view text) {
  std::string error;
  std::string clean = json_text::utf8_lossy(text);
  auto config = json_text::read_document<std::optional<ServerConfig>>(
      clean, [](json_text::Reader& r) { return std::optional(read_server_config(r)); }, &error,
      /*hide_strings=*/true);
  crypto::wipe(clean);
  if (!config) return fail(std::move(error));
  return std::move(*config);
}

crypto::Digest node_config_key(std::string_view machine_code, std::int64_t server_time_ms) {
  std::string key_text(machine_code);
  // Times from 240000 to 359999 all divide to 2, so the hashed text is the machine code followed
  // by "2".
  key_text += std::to_string(server_time_ms / kConfigWindowMs);
  auto key = crypto::sha256(key_text);
  crypto::wipe(key_text);
  return key;
}

Result<ServerConfig> decrypt_node_config(std::string_view machine_code, std::int64_t server_time_ms,
                                         std::string_view encrypted_config,
                                         std::string_view auth_tag) {
  crypto::Digest key = node_config_key(machine_code, server_time_ms);
  auto body = crypto::hex_decode(encrypted_config);
  if (!body) return fail(body.error().context("配置解密：加密配置密文不是合法十六进制"));
  auto tag = crypto::hex_decode(auth_tag);
  if (!tag) return fail(tag.error().context("配置解密：认证标签不是合法十六进制"));
  crypto::Bytes sealed = std::move(*body);
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  // The nonce is read from the key's own first bytes, so the key may be cleared only after this
  // call.
  auto plain = crypto::chacha20_poly1305_open(key, key.data(), sealed);
  std::fill(key.begin(), key.end(), 0);
  // Authentication fails alike for a wrong machine code, another time window or altered data,
  // hence one message for them all.
  if (!plain) return fail("配置解密：无法解密节点配置，请确认设备绑定和服务器时间一致");
  std::string text(plain->begin(), plain->end());
  crypto::wipe(*plain);
  auto config = deserialize_server_config(text);
  crypto::wipe(text);
  if (!config) return fail(config.error().context("配置解密：解密后的节点配置格式错误"));
  log::target("zul_client_lib::client_workflow")
      ->debug("loaded server config {} ({})", config->server_name, config->server_id);
  return config;
}

}  // namespace zul
