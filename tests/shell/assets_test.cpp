// Asset lookup rules, the Brotli round trip and the table compiled into the client.
#include <gtest/gtest.h>

#include <random>

#include "src/shell/assets.h"
#include "src/shell/brotli.h"

namespace zul::shell {
namespace {

// The span only views the string, which has to outlive it. A temporary such as packed + "junk"
// lasts until the end of the full expression, long enough for one call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fixed seed yields the same bytes on every run, so a failure can be repeated. The cast keeps
// the low 8 bits of each number.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Brotli, RoundTripKeepsEveryByte) {
  // Covers the empty input, a run of 1048576 equal bytes and data with NUL bytes. The last one
  // passes its length, 4, since the constructor would otherwise stop at the leading NUL.
  const std::vector<std::string> inputs = {
      "",
      "a",
      "<!doctype html><title>x</title>",
      std::string(1 << 20, 'x'),
      random_bytes(70000),  // incompressible: stored a few bytes larger
      std::string("\0\x01\xff\0", 4)};
  for (const auto& in : inputs) {
    auto packed = brotli_compress(bytes(in));
    ASSERT_TRUE(packed) << in.size();
    auto out = brotli_decompress(bytes(*packed), in.size());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, in);
  }
}

TEST(Brotli, DamagedStreamsAreErrorsNotCrashes) {
  // 5000 random bytes and a run of 20000 equal ones, so the stream holds both barely packed and
  // strongly packed data.
  std::string in = random_bytes(5000) + std::string(20000, 'q');
  auto packed = *brotli_compress(bytes(in));
  // From an empty stream to one that lacks only its last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, packed.size() / 2, packed.size() - 1}) {
    EXPECT_FALSE(brotli_decompress(bytes(packed.substr(0, cut)), in.size())) << "cut " << cut;
  }
  EXPECT_FALSE(brotli_decompress(bytes(packed + "junk"), in.size()));
  EXPECT_FALSE(brotli_decompress(bytes(packed), in.size() - 1));  // longer than recorded
  EXPECT_FALSE(brotli_decompress(bytes(packed), in.size() + 1));  // shorter than recorded
  std::string flipped = packed;
  // XOR with a value other than zero changes every byte it touches, the first one included.
  for (std::size_t i = 0; i < flipped.size(); i += 97) flipped[i] ^= 0x5a;
  // Brotli streams carry no checksum, so a damaged one may still decode to the right length.
  // Success is therefore allowed, as long as the result differs from the input.
  auto r = brotli_decompress(bytes(flipped), in.size());
  if (r) EXPECT_NE(*r, in);
}

// A small table of real compressed entries, sorted as the generator sorts them.
class AssetLookup : public ::testing::Test {
 protected:
  void add(std::string path, std::string content) {
    store_.push_back({std::move(path), *brotli_compress(bytes(content)), content.size()});
  }
  // Call it after the last add(): the entries point into the strings of store_, which a further
  // add() or another sort can move.
  AssetTable table(bool with_index = true) {
    entries_.clear();
    // Orders by bytes, so "/both.html" comes before "/both/index.html", as '.' is less than '/'.
    std::sort(store_.begin(), store_.end(), [](auto& a, auto& b) { return a.path < b.path; });
    for (const auto& s : store_) {
      if (!with_index && s.path == "/index.html") continue;
      entries_.push_back(
          {s.path, reinterpret_cast<const std::uint8_t*>(s.packed.data()), s.packed.size(), s.raw});
    }
    return {entries_};
  }
  // Owns the packed bytes that the entries point to; raw is the size before packing.
  struct Stored {
    std::string path, packed;
    std::size_t raw;
  };
  std::vector<Stored> store_;
  std::vector<Asset> entries_;
};

TEST_F(AssetLookup, PathThenHtmlThenIndexThenFallback) {
  add("/index.html", "root");
  add("/about.html", "about");
  add("/docs/index.html", "docs");
  add("/both.html", "both-html");
  add("/both/index.html", "both-index");
  add("/assets/app-AbCd12_-.js", "js");
  auto t = table();
  // "/docs" has neither an exact entry nor "/docs.html", so "/docs/index.html" answers. A path
  // that matches nothing gets the root page, even when it looks like a script, and a missing
  // leading slash makes no difference.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/assets/app-AbCd12_-.js", "js"},
      {"/about.html", "about"},
      {"/about", "about"},
      {"/docs", "docs"},
      {"/docs/", "docs"},
      {"/both", "both-html"},  // ".html" comes before "/index.html"
      {"/", "root"},
      {"", "root"},
      {"/index.html", "root"},
      {"/no/such/route", "root"},
      {"/assets/missing.js", "root"},
      {"about", "about"},
  };
  for (const auto& [path, want] : cases) {
    const Asset* a = find_asset(t, path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(*read_asset(*a), want) << path;
  }
}

TEST_F(AssetLookup, NoFallbackWithoutPageShell) {
  add("/index.html", "root");
  add("/a.js", "a");
  // Leaves "/index.html" out of the table although it was added. An unknown path then gives null,
  // while exact matches still work.
  auto t = table(false);
  EXPECT_EQ(find_asset(t, "/missing"), nullptr);
  ASSERT_NE(find_asset(t, "/a.js"), nullptr);
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsRecordedSize) {
  auto t = embedded_assets();
  ASSERT_FALSE(t.entries.empty());
  ASSERT_NE(find_asset(t, "/index.html"), nullptr);
  EXPECT_EQ(find_asset(t, "/index.html")->path, "/index.html");
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    const auto& a = t.entries[i];
    // Strictly ascending, which rules out duplicate paths as well as a wrong order.
    if (i > 0) EXPECT_LT(t.entries[i - 1].path, a.path);
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
    auto body = read_asset(a);
    ASSERT_TRUE(body) << a.path << ": " << body.error().chain();
    EXPECT_EQ(body->size(), a.raw_size) << a.path;
  }
  // 32 by 32 pixels of 4 bytes each: 4096 bytes.
  EXPECT_EQ(default_window_icon_rgba().size(), 32u * 32u * 4u);
}

TEST(MimeTypes, ByExtension) {
  // The extension is matched without regard to case (".CSS") and taken from the last path segment
  // only: in "/dir.js/file" the dot belongs to a directory, so the general binary type applies.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-x.js", "text/javascript; charset=utf-8"},
      {"/assets/a.CSS", "text/css; charset=utf-8"},
      {"/assets/fa-solid-900.woff2", "font/woff2"},
      {"/assets/fa.ttf", "font/ttf"},
      {"/icon.png", "image/png"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mime_type_for(path), want) << path;
}

}  // namespace
}  // namespace zul::shell
