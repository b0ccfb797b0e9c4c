// The service catalogue reader: envelope forms, item and proxy rules, repeated keys, positions.
#include <gtest/gtest.h>

#include "src/config/service_catalog.h"

namespace zul {
namespace {

const std::string kItem =
    R"({"serverId":"s","serverName":"S","publisherDeviceName":"d","publisherZulIp":"198.51.100.2",)"
    R"("serviceId":"i","serviceName":"n","description":"","accessMode":"proxy",)"
    R"("endpoints":["198.51.100.2:1080"],"proxy":{"protocol":"socks5","host":"198.51.100.2",)"
    R"("port":1080,"tcp":true,"udp":false},"updatedAt":1700000000000})";

// The item with one member replaced (or removed when `value` is empty).
std::string with(const std::string& key, const std::string& value) {
  Json item = Json::parse(kItem);
  if (value.empty()) {
    item.erase(key);
  } else {
    item[key] = Json::parse(value);
  }
  return item.dump();
}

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
  EXPECT_EQ(list->services.at(0).proxy,
            (ProxyMetadata{"socks5", "198.51.100.2", 1080, true, false}));
  EXPECT_EQ(list->services.at(0).to_json().dump(),
            kItem);  // written back with the same keys, in order
}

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
    EXPECT_EQ(text.substr(0, text.find(" at line ")), c.error) << c.body;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

TEST(Catalog, PositionNamesLineAndColumn) {
  auto list = deserialize_service_catalog_envelope("{\n  \"services\": 5\n}");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "invalid type: integer `5`, expected a sequence at line 2 column 15");
}

}  // namespace
}  // namespace zul
