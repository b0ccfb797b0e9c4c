// The service catalogue reader: envelope forms, item and proxy rules, repeated keys, positions.
#include <gtest/gtest.h>

#include "src/config/service_catalog.h"

namespace zul {
namespace {

// Written without spaces and in the member order that to_json gives, because the first test
// compares the written-back item with this text byte for byte.
const std::string kItem =
    R"({"serverId":"s","serverName":"S","publisherDeviceName":"d","publisherZulIp":"198.51.100.2",)"
    R"("serviceId":"i","serviceName":"n","description":"","accessMode":"proxy",)"
    R"("endpoints":["198.51.100.2:1080"],"proxy":{"protocol":"socks5","host":"198.51.100.2",)"
    R"("port":1080,"tcp":true,"udp":false},"updatedAt":1700000000000})";

// The item with one member replaced (or removed when `value` is empty).
std::string with(const std::string& key, const std::string& value) {
  // `value` is JSON text, not a plain string, so a string needs its own quotes, as in "\"1700\"".
  // It has to parse on its own; bodies with broken syntax are therefore spelled out in the tests.
  // The value is also rewritten by dump(): 1e3 goes into the body as 1000.0, which is the number
  // the failure text then quotes.
  Json item = Json::parse(kItem);
  if (value.empty()) {
    item.erase(key);
  } else {
    item[key] = Json::parse(value);
  }
  return item.dump();
}

// The envelope may be an object or an array whose first element is the list, and an item or proxy
// may likewise be an array in member order. Unknown keys are skipped, so services nested under
// "data" count as 0 and are no error. Without `endpoints` or `proxy` an item still reads, and a
// proxy may also be null.
TEST(Catalog, ReadsTheEnvelopeForms) {
  struct Case {
    std::string body;
    std::size_t count;
  } cases[] = {
      {"{}", 0},
      {"[]", 0},
      {R"({"code":10000,"message":"ok","data":{"services":[)" + kItem + "]}}", 0},
      {"{\"services\":[" + kItem + "," + kItem + "]}", 2},
      {"[[" + kItem + "]]", 1},
      {"{\"x\":[{\"y\":[1,{}]}],\"services\":[" + kItem + "]} \r\n ", 1},
      {"{\"services\":[" + with("endpoints", "") + "]}", 1},
      {"{\"services\":[" + with("proxy", "null") + "]}", 1},
      {"{\"services\":[" + with("proxy", "") + "]}", 1},
      {"{\"services\":[" + with("proxy", R"(["http","h",8080,true,true])") + "]}", 1},
      {"{\"services\":[" +
           with("proxy",
                R"({"protocol":"p","host":"h","port":1,"tcp":true,"udp":true,"extra":[null]})") +
           "]}",
       1},
      {R"({"services":[["s","S","d","ip","i","n","","http",["e"],null,5]]})", 1},
  };
  for (const auto& c : cases) {
    auto list = deserialize_service_catalog_envelope(c.body);
    ASSERT_TRUE(list) << c.body << ": " << list.error().message();
    EXPECT_EQ(list->services.size(), c.count) << c.body;
  }
  auto list = deserialize_service_catalog_envelope("{\"services\":[" + kItem + "]}");
  ASSERT_TRUE(list);
  // The fields stand in the order protocol, host, port, tcp, udp, the same order the array form of
  // a proxy uses.
  EXPECT_EQ(list->services.at(0).proxy,
            (ProxyMetadata{"socks5", "198.51.100.2", 1080, true, false}));
  EXPECT_EQ(list->services.at(0).to_json().dump(),
            kItem);  // written back with the same keys, in order
}

// Missing fields are reported in declared order, so an item with just publisherDeviceName names
// serverId. In the array form, endpoints and proxy may be absent at the end: with 8 elements both
// take their defaults, and the reader stops at the eleventh, updatedAt, reporting length 10, the
// same as for 10 elements. With 3 elements the fourth is already required, hence length 3. Leaving
// endpoints out is allowed, but giving it as null is an error. The nesting limit also holds inside
// a member that would be skipped.
TEST(Catalog, FailureTexts) {
  struct Case {
    std::string body;
    const char* error;  // the text before " at line"
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"{\"services\":null}", "invalid type: null, expected a sequence"},
      {"{\"services\":[],\"services\":[]}", "duplicate field `services`"},
      {"\"x\"", "invalid type: string \"x\", expected struct ServiceCatalogEnvelope"},
      {"[[],[]]", "trailing characters"},
      {"[[],]", "trailing comma"},
      {"{} {}", "trailing characters"},
      {"{\"services\":[" + with("endpoints", "null") + "]}",
       "invalid type: null, expected a sequence"},
      {"{\"services\":[" + with("endpoints", "[1]") + "]}",
       "invalid type: integer `1`, expected a string"},
      {"{\"services\":[" + with("proxy", R"({"protocol":"p","host":"h","port":1,"tcp":true})") +
           "]}",
       "missing field `udp`"},
      {"{\"services\":[" +
           with("proxy", R"({"protocol":"p","host":"h","port":70000,"tcp":true,"udp":true})") +
           "]}",
       "invalid value: integer `70000`, expected u16"},
      {"{\"services\":[" +
           with("proxy", R"({"protocol":"p","host":"h","port":-1,"tcp":true,"udp":true})") + "]}",
       "invalid value: integer `-1`, expected u16"},
      {"{\"services\":[" +
           with("proxy", R"({"protocol":"p","host":"h","port":1,"tcp":1,"udp":true})") + "]}",
       "invalid type: integer `1`, expected a boolean"},
      {"{\"services\":[" + with("proxy", R"(["p","h",1,true])") + "]}",
       "invalid length 4, expected struct ProxyMetadata with 5 elements"},
      {"{\"services\":[" + with("proxy", "7") + "]}",
       "invalid type: integer `7`, expected struct ProxyMetadata"},
      {R"({"services":[{"proxy":nul}]})", "expected ident"},
      {"{\"services\":[" + with("updatedAt", "") + "]}", "missing field `updatedAt`"},
      {"{\"services\":[" + with("updatedAt", "\"1700\"") + "]}",
       "invalid type: string \"1700\", expected i64"},
      {"{\"services\":[" + with("updatedAt", "9223372036854775808") + "]}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"services\":[" + with("updatedAt", "1e3") + "]}",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"services":[{"publisherDeviceName":"d"}]})", "missing field `serverId`"},
      {R"({"services":[{"serviceName":"a","serviceName":"a"}]})", "duplicate field `serviceName`"},
      {R"({"services":[{"proxy":null,"proxy":null}]})", "duplicate field `proxy`"},
      {R"({"services":[["s","S","d","ip","i","n","","http",["e"],null]]})",
       "invalid length 10, expected struct PublishedServiceCatalogItem with 11 elements"},
      {R"({"services":[["s","S","d","ip","i","n","","http"]]})",
       "invalid length 10, expected struct PublishedServiceCatalogItem with 11 elements"},
      {R"({"services":[["s","S","d"]]})",
       "invalid length 3, expected struct PublishedServiceCatalogItem with 11 elements"},
      {R"({"services":[["s","S","d","ip","i","n","","http",[],null,5,6]]})", "trailing characters"},
      {R"({"services":[true]})",
       "invalid type: boolean `true`, expected struct PublishedServiceCatalogItem"},
      {"{\"services\":[" + kItem + ",{}]}", "missing field `serverId`"},  // one bad item loses all
      {R"({"services" [})", "expected `:`"},
      {R"({"services":[)", "EOF while parsing a list"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {"{\"x\":" + std::string(200, '['), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto list = deserialize_service_catalog_envelope(c.body);
    ASSERT_FALSE(list) << c.body;
    const std::string& text = list.error().message();
    // Without a position, find gives npos and substr returns the whole text, so this comparison
    // alone would accept a message that names no place. The next check demands the position.
    EXPECT_EQ(text.substr(0, text.find(" at line ")), c.error) << c.body;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

// What a publisher puts in an item is bounded: every text at its bound reads, one byte more
// (or an endpoint list one longer) loses the body like any other malformed item.
TEST(Catalog, TextsAndEndpointsAreBounded) {
  // The item goes in as text, so the reader sees exactly what with() produced.
  auto body = [](const std::string& item) { return "{\"services\":[" + item + "]}"; };
  // dump() adds the surrounding quotes; they are JSON syntax and do not count towards the n bytes
  // being measured.
  auto text_of = [](std::size_t n) { return Json(std::string(n, 'a')).dump(); };
  // Puts a string of n bytes into a proxy that is otherwise valid, so the length is the one thing
  // that can fail. It suits the text members, protocol and host.
  auto proxy_with = [&](const char* key, std::size_t n) {
    Json proxy = Json::parse(R"({"protocol":"socks5","host":"h","port":1,"tcp":true,"udp":true})");
    proxy[key] = std::string(n, 'a');
    return with("proxy", proxy.dump());
  };
  // Varies the number of endpoints and the bytes in each one separately, because the two have
  // separate bounds.
  auto endpoints = [](std::size_t count, std::size_t bytes) {
    return Json(std::vector<std::string>(count, std::string(bytes, 'e'))).dump();
  };
  // Gives the measured length as well as the bound, so a case also checks that the reader counted
  // correctly.
  auto too_long = [](std::size_t n, std::size_t bound) {
    return "invalid length " + std::to_string(n) + ", expected a string of at most " +
           std::to_string(bound) + " bytes";
  };
  struct Case {
    std::string item;
    std::string error;  // empty: read
  };
  std::vector<Case> cases;
  // Each text member gets a pair of cases, one at the bound and one a byte over, so a member the
  // reader forgot to bound shows up as a body that reads when it should fail.
  for (const char* key : {"serverId", "serverName", "publisherDeviceName", "publisherZulIp",
                          "serviceId", "serviceName", "accessMode"}) {
    cases.push_back({with(key, text_of(kMaxCatalogTextBytes)), ""});
    cases.push_back({with(key, text_of(kMaxCatalogTextBytes + 1)),
                     too_long(kMaxCatalogTextBytes + 1, kMaxCatalogTextBytes)});
  }
  // The members inside the proxy share the bound of the item's own texts.
  for (const char* key : {"protocol", "host"}) {
    cases.push_back({proxy_with(key, kMaxCatalogTextBytes), ""});
    cases.push_back({proxy_with(key, kMaxCatalogTextBytes + 1),
                     too_long(kMaxCatalogTextBytes + 1, kMaxCatalogTextBytes)});
  }
  // The description has a bound of its own, apart from the other texts.
  cases.push_back({with("description", text_of(kMaxCatalogDescriptionBytes)), ""});
  cases.push_back({with("description", text_of(kMaxCatalogDescriptionBytes + 1)),
                   too_long(kMaxCatalogDescriptionBytes + 1, kMaxCatalogDescriptionBytes)});
  cases.push_back({with("endpoints", endpoints(1, kMaxCatalogEndpointBytes)), ""});
  cases.push_back({with("endpoints", endpoints(1, kMaxCatalogEndpointBytes + 1)),
                   too_long(kMaxCatalogEndpointBytes + 1, kMaxCatalogEndpointBytes)});
  // The length measured from outside: one click on such an endpoint used to end the client.
  cases.push_back(
      {with("endpoints", endpoints(1, 120023)), too_long(120023, kMaxCatalogEndpointBytes)});
  // The endpoints are 8 bytes long here, so that the count is what decides the case and not the
  // length of one of them.
  cases.push_back({with("endpoints", endpoints(kMaxCatalogEndpoints, 8)), ""});
  // The numbers are spelled out, so this line has to change together with kMaxCatalogEndpoints,
  // which is 64 here.
  cases.push_back({with("endpoints", endpoints(kMaxCatalogEndpoints + 1, 8)),
                   "invalid length 65, expected at most 64 endpoints"});
  // Bounds are in UTF-8 bytes: a Chinese character counts three.
  cases.push_back({with("serviceName", "\"" + std::string("\\u4e2d") +
                                           std::string(kMaxCatalogTextBytes - 3, 'a') + "\""),
                   ""});
  // One character of three bytes and bound - 2 letters make bound + 1 bytes, but just bound - 1
  // characters. A reader that counted characters would let this text through.
  cases.push_back({with("serviceName", "\"" + std::string("\\u4e2d") +
                                           std::string(kMaxCatalogTextBytes - 2, 'a') + "\""),
                   too_long(kMaxCatalogTextBytes + 1, kMaxCatalogTextBytes)});
  for (const auto& c : cases) {
    auto list = deserialize_service_catalog_envelope(body(c.item));
    // Items here can be over 100,000 bytes long; the first 120 are enough to tell the cases apart
    // in a failure message.
    const std::string shown = c.item.substr(0, 120);
    // An empty error stands for an item that must read. The loop moves on here, since a list that
    // was read has no error to compare.
    if (c.error.empty()) {
      ASSERT_TRUE(list) << shown << ": " << list.error().message();
      EXPECT_EQ(list->services.size(), 1u) << shown;
      continue;
    }
    ASSERT_FALSE(list) << shown;
    const std::string& text = list.error().message();
    EXPECT_EQ(text.substr(0, text.find(" at line ")), c.error) << shown;
  }
}

// Lines and columns count from 1. The second line is two spaces, the quoted key in columns 3 to
// 12, the colon in 13 and a space in 14, so the value 5 stands in column 15.
TEST(Catalog, PositionNamesLineAndColumn) {
  auto list = deserialize_service_catalog_envelope("{\n  \"services\": 5\n}");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "invalid type: integer `5`, expected a sequence at line 2 column 15");
}

}  // namespace
}  // namespace zul
