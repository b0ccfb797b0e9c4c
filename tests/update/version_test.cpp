// The version rule: parsing, ordering and the download progress percent.
#include <gtest/gtest.h>

#include "src/update/update.h"

namespace zul {
namespace {

// The initialisers give the three numbers, the optional pre-release word in lower case and its
// number. A bare {} is the default value, expected for unreadable text.
struct ParseCase {
  const char* text;
  ParsedVersion want;
};

TEST(ParseVersion, Table) {
  // A number too large for 32 bits reads as 0 while the rest is kept: 4294967295 is the largest
  // that fits, and one more turns 4294967296.1.2 into 0.1.2.
  const ParseCase cases[] = {
      {"0.4.7", {0, 4, 7, std::nullopt, 0}},
      {"0.4.7-beta", {0, 4, 7, "beta", 0}},
      {"1.2.3-RC.4", {1, 2, 3, "rc", 4}},
      {"0.4.7-Beta.2", {0, 4, 7, "beta", 2}},
      {"4294967295.0.1", {4294967295u, 0, 1, std::nullopt, 0}},
      {"4294967296.1.2", {0, 1, 2, std::nullopt, 0}},
      {"1.2.3-beta.99999999999", {1, 2, 3, "beta", 0}},
      // Unicode digits match the pattern but do not read as numbers.
      {"\xd9\xa1.2.3", {0, 2, 3, std::nullopt, 0}},
      {"1.\xef\xbc\x92.3-beta.\xd9\xa3", {1, 0, 3, "beta", 0}},
      // Unreadable texts.
      {"", {}},
      {" 0.4.7", {}},
      {"0.4.7 ", {}},
      {"0.4.7\n", {}},
      {"v0.4.7", {}},
      {"0.4", {}},
      {"0.4.7.1", {}},
      {"0.4.7-", {}},
      {"0.4.7-beta1", {}},
      {"0.4.7-beta.", {}},
      {"0.4.7-beta.1.2", {}},
      {"0.4.7-be-ta", {}},
      {"0.4.7+build", {}},
      {"0.4.7-b\xc3\xa9ta", {}},
      {"\xff.1.2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.want) << "text: " << c.text;
  }
}

struct CompareCase {
  const char* a;
  const char* b;
  std::strong_ordering want;
};

TEST(CompareVersions, Table) {
  using O = std::strong_ordering;
  // The three numbers decide first, compared as numbers, so 0.4.10 is above 0.4.9. When they are
  // equal, a release is above its pre-releases. Unreadable texts count as 0.0.0, which makes any
  // two of them equal.
  const CompareCase cases[] = {
      {"0.4.7", "0.4.7-beta", O::greater},
      {"0.4.7-beta", "0.4.7", O::less},
      {"0.4.7-beta.2", "0.4.7-beta", O::greater},
      {"0.4.7-Beta", "0.4.7-beta", O::equal},
      {"0.4.7-rc.1", "0.4.7-beta.3", O::equal},
      {"0.4.7-beta", "0.4.7-alpha.9", O::greater},
      {"0.4.7-alpha", "0.4.7-beta", O::less},
      {"0.4.10", "0.4.9", O::greater},
      {"0.5.0", "0.4.99", O::greater},
      {"1.0.0", "0.99.99", O::greater},
      {"0.4.8-alpha", "0.4.7-beta", O::greater},
      {"v0.5.0", "0.0.0", O::equal},
      {"junk", "other junk", O::equal},
      {"", "0.0.0", O::equal},
      {"0.4.7", "0.4.7", O::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(ProgressPercent, RoundsHalvesAwayAndClamps) {
  struct Case {
    std::uint64_t received, total;
    int want;
  };
  // Halves go up: 1 of 200 is 0.5 and gives 1, 1 of 201 is just less and gives 0, 1 of 8 is 12.5
  // and gives 13. A total of 0 gives 0. In the last row, 2^62 times 100 wraps to 0 in 64 bits, so
  // multiplying first in plain 64-bit integers would give 0 and not 50.
  const Case cases[] = {
      {1, 3, 33},
      {2, 3, 67},
      {3, 3, 100},
      {1, 200, 1},
      {1, 201, 0},
      {0, 10, 0},
      {5, 1000, 1},
      {4, 1000, 0},
      {999, 1000, 100},
      {20, 10, 100},
      {1, 8, 13},
      {0, 0, 0},
      {1ull << 62, 1ull << 63, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.received, c.total), c.want) << c.received << "/" << c.total;
  }
}

}  // namespace
}  // namespace zul
