/*
 * Checks the readers that turn JSON command arguments into typed records. A record may come as an
 * object, matched by key, or as an array, matched by position, and both forms must give the same
 * result. check_table runs a reader over accepted and refused inputs and compares the exact error
 * text. Direct calls then look at the fields and defaults, and the last test covers the readers
 * for single values.
 */
#include <gtest/gtest.h>

#include "src/core/command_args.h"

namespace zul {
namespace {

Json J(const char* text) {
  return Json::parse(text);
}

// One row of a table: the JSON text given to the reader and the error it must produce.
struct Case {
  const char* input;
  const char* error;  // empty: accepted
};

// Runs a reader over a table: accepted inputs must read, refused ones must give the text.
template <class Reader>
void check_table(Reader read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The rows share the same check lines, so the trace is what names the failing input.
    SCOPED_TRACE(c.input);
    // The second argument is spelled out because a default argument is lost when a function is
    // called through a template parameter.
    auto r = read(J(c.input), {});
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    } else {
      // Reading the error needs a refused result, so this has to be an ASSERT. It leaves the
      // helper at once, which skips the remaining rows but not the rest of the calling test.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Unknown keys are ignored, but surplus array elements are refused. Keys are matched by case, so
// "PeerIp" is just an unknown key and peerIp counts as missing. The address is checked only for
// being a string: "x" is accepted here.
TEST(ArgumentRecords, TapRequestForms) {
  check_table(
      read_tap_request,
      {
          {R"({"peerIp":"198.51.100.2","deviceName":"a"})", ""},
          {R"(["198.51.100.2","a"])", ""},
          {R"({"peerIp":"x","deviceName":"a","extra":[1,2,3]})", ""},
          {R"({"peerIp":"x"})", "missing field `deviceName`"},
          {R"({"PeerIp":"x","deviceName":"a"})", "missing field `peerIp`"},
          {R"(["x"])", "invalid length 1, expected struct TapRequest with 2 elements"},
          {R"(["x","y","z"])", "invalid length 3, expected fewer elements in array"},
          {R"({"peerIp":1,"deviceName":"a"})", "invalid type: integer `1`, expected a string"},
          {R"(null)", "invalid type: null, expected struct TapRequest"},
          {R"("text")", "invalid type: string \"text\", expected struct TapRequest"},
          {R"(5)", "invalid type: integer `5`, expected struct TapRequest"},
      });
  auto obj = read_tap_request(J(R"({"peerIp":"p","deviceName":"d"})"));
  auto arr = read_tap_request(J(R"(["p","d"])"));
  // Both results must hold a value before the lines below dereference them.
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(*obj, *arr);
  EXPECT_EQ(obj->peer_ip, "p");
}

// For the two node fields, null and a missing key mean the same. deviceName must be a string, so
// null in its place is refused. In the array form useHeldConfig is an optional fourth element:
// three elements are accepted and five are too many.
TEST(ArgumentRecords, ConnectServerRequestOptionalNodeFields) {
  check_table(
      read_connect_server_request,
      {
          {R"({"deviceName":"d"})", ""},
          {R"({"serverId":null,"serverName":"n","deviceName":"d"})", ""},
          {R"([null,null,"d"])", ""},
          {R"(["a","b"])",
           "invalid length 2, expected struct ConnectServerRequest with 2 elements"},
          {R"([])", "invalid length 0, expected struct ConnectServerRequest with 2 elements"},
          {R"({"serverId":"a"})", "missing field `deviceName`"},
          {R"([null,null,null])", "invalid type: null, expected a string"},
          {R"({"serverName":"n","deviceName":"d","useHeldConfig":true})", ""},
          {R"({"serverName":"n","deviceName":"d","useHeldConfig":"yes"})",
           "invalid type: string \"yes\", expected a boolean"},
          {R"([null,"n","d",true,1])", "invalid length 5, expected fewer elements in array"},
      });
  // An empty device name is kept as given, not treated as missing. The held flag is false when its
  // key is absent.
  auto r = read_connect_server_request(J(R"({"serverId":null,"serverName":"n","deviceName":""})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->server_id.has_value());
  EXPECT_EQ(r->server_name, "n");
  EXPECT_EQ(r->device_name, "");
  EXPECT_FALSE(r->use_held_config);
  auto held =
      read_connect_server_request(J(R"({"serverName":"n","deviceName":"d","useHeldConfig":true})"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->use_held_config);
}

// The port must be a JSON integer that fits 16 bits: 65535 is read and 65536 is refused. 0 passes,
// because only the range is checked. No conversion takes place, so 8080.0 and "8080" are refused
// as the wrong type.
TEST(ArgumentRecords, StartWexoRequestPortRange) {
  // The port is pasted in unquoted, so a row can supply a number or, with its own quotes, a
  // string.
  auto make = [](const char* port) {
    return "{\"token\":\"t\",\"deviceName\":\"d\",\"serverIp\":\"s\",\"serverPort\":" +
           std::string(port) + ",\"password\":\"p\"}";
  };
  struct PortCase {
    const char* port;
    const char* error;
  };
  for (const auto& c : std::vector<PortCase>{
           {"65535", ""},
           {"0", ""},
           {"65536", "invalid value: integer `65536`, expected u16"},
           {"-1", "invalid value: integer `-1`, expected u16"},
           {"8080.0", "invalid type: floating point `8080.0`, expected u16"},
           {"\"8080\"", "invalid type: string \"8080\", expected u16"},
       }) {
    SCOPED_TRACE(c.port);
    auto r = read_start_wexo_request(J(make(c.port).c_str()));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto arr = read_start_wexo_request(J(R"(["t","d","s",8080,"p"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->server_port, 8080);
  EXPECT_EQ(arr->password, "p");
}

// The outer array is the record and the inner one its only field, which is why the positional form
// reads [["a","b"]]. A wrong element is reported by its own type and value. Empty lists and empty
// messages are accepted.
TEST(ArgumentRecords, SpeedTestAndPrivateMessage) {
  check_table(read_speed_test_request,
              {
                  {R"({"serverIds":[]})", ""},
                  {R"([["a","b"]])", ""},
                  {R"({"serverIds":["a",1]})", "invalid type: integer `1`, expected a string"},
                  {R"({"serverIds":"a"})", "invalid type: string \"a\", expected a sequence"},
                  {R"({})", "missing field `serverIds`"},
              });
  check_table(read_private_message_request,
              {
                  {R"(["p","d","m"])", ""},
                  {R"(["p","d"])",
                   "invalid length 2, expected struct PrivateMessageRequest with 3 elements"},
                  {R"({"peerIp":"p","deviceName":"d","message":""})", ""},
              });
}

// No field is required, so an object may be empty and an array may stop early. Null is still not
// the same as missing: presetIds set to null is refused.
TEST(ArgumentRecords, ProxyConfigDefaultsAndLegacyPreset) {
  check_table(
      read_proxy_config,
      {
          {R"({})", ""},
          {R"([])", ""},
          {R"([true])", ""},
          {R"([true,"o",["a"],"b"])", ""},
          {R"([true,"o",["a"],"b",1])", "invalid length 5, expected fewer elements in array"},
          {R"({"presetIds":null})", "invalid type: null, expected a sequence"},
          {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      });
  auto empty = read_proxy_config(J("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProxyConfig{});
  auto only_enabled = read_proxy_config(J("[true]"));
  ASSERT_TRUE(only_enabled);
  EXPECT_TRUE(only_enabled->enabled);
  EXPECT_TRUE(only_enabled->preset_ids.empty());
  // The single presetId is kept in its own field. The reader does not copy it into preset_ids, so
  // code using the record has to look at both.
  auto legacy = read_proxy_config(J(R"({"presetId":"p1"})"));
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->preset_ids.empty());
  EXPECT_EQ(legacy->preset_id, "p1");
}

// These readers take a pointer: nullptr means that the argument was not passed, which differs from
// a JSON null. read_optional_text accepts both as no value, while read_any accepts null but
// refuses a missing argument.
TEST(ArgumentKinds, PayloadKinds) {
  Json s = "x", n = 1, b = true, null = nullptr;
  EXPECT_EQ(*read_text(&s), "x");
  EXPECT_FALSE(read_text(&n));
  EXPECT_FALSE(read_text(&null));
  EXPECT_FALSE(read_text(nullptr));
  EXPECT_TRUE(*read_flag(&b));
  EXPECT_FALSE(read_flag(&s));
  EXPECT_FALSE(read_optional_text(nullptr)->has_value());
  EXPECT_FALSE(read_optional_text(&null)->has_value());
  // The first star opens the result and the second the optional text inside it. A wrong type fails
  // the outer result and is not taken as an absent text.
  EXPECT_EQ(**read_optional_text(&s), "x");
  EXPECT_FALSE(read_optional_text(&n));
  EXPECT_TRUE(read_any(&null)->is_null());
  EXPECT_FALSE(read_any(nullptr));
}

}  // namespace
}  // namespace zul
