// The address classes on their own: pure rules over addresses (Boost's address types, nothing
// else), so that the fuzz targets build them too.
#include <charconv>
#include <mutex>

#include "engine/nat/nat.h"

namespace wexo {
namespace asio = boost::asio;

Result<Ipv4Net> parse_ipv4_net(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return fail(Error::invalid_data("not a CIDR: " + text));
  boost::system::error_code ec;
  auto net = asio::ip::make_address_v4(text.substr(0, slash), ec);
  unsigned prefix = 0;
  const char* b = text.data() + slash + 1;
  const char* e = text.data() + text.size();
  auto [p, err] = std::from_chars(b, e, prefix);
  if (ec || err != std::errc{} || p != e || b == e || prefix > 32) {
    return fail(Error::invalid_data("not a CIDR: " + text));
  }
  return Ipv4Net{net, static_cast<std::uint8_t>(prefix)};
}

namespace {
// A function-local static is built on first use, so the policy can be set or read even while other
// globals are still being constructed.
std::mutex& policy_mutex() {
  static std::mutex m;
  return m;
}
AddressPolicy& policy_cell() {
  static AddressPolicy p;
  return p;
}
}  // namespace

void set_default_address_policy(AddressPolicy policy) {
  std::lock_guard lock(policy_mutex());
  policy_cell() = policy;
}

// Returns a copy made under the lock; a later set does not change a policy already handed out.
AddressPolicy default_address_policy() {
  std::lock_guard lock(policy_mutex());
  return policy_cell();
}

bool is_ipv4_global(Ipv4 addr) {
  const auto o = addr.to_bytes();
  const unsigned a = o[0], b = o[1], c = o[2], d = o[3];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 169 && b == 254) return false;
  if (a == 192 && b == 0 && c == 0 && d != 9 && d != 10) return false;
  if ((a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) ||
      (a == 203 && b == 0 && c == 113)) {
    return false;
  }
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a >= 240) return false;  // also 255.255.255.255
  return true;
}

// The policy can only widen the answer: an address outside public_range still goes through the
// plain rules.
bool is_ipv4_global(Ipv4 a, const AddressPolicy& policy) {
  if (policy.public_range && policy.public_range->contains(a)) return true;
  return is_ipv4_global(a);
}

bool is_ipv6_global(const Ipv6& addr) {
  const auto by = addr.to_bytes();
  std::array<unsigned, 8> s{};
  // Joins byte pairs into 16-bit groups, so 0x20 and 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) s[i] = (unsigned{by[2 * i]} << 8) | by[2 * i + 1];
  if (addr.is_unspecified() || addr.is_loopback()) return false;
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0xffff) {
    return false;
  }
  if (s[0] == 0x64 && s[1] == 0xff9b && s[2] == 1) return false;
  if (s[0] == 0x100 && s[1] == 0 && s[2] == 0 && s[3] == 0) return false;
  // Covers 2001::/23, refused but for the listed exceptions; 2001:20:: stays global, 2001:10::
  // does not.
  if (s[0] == 0x2001 && s[1] < 0x200) {
    const bool stays = (s[1] == 1 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0 &&
                        s[6] == 0 && (s[7] == 1 || s[7] == 2)) ||
                       s[1] == 3 || (s[1] == 4 && s[2] == 0x112) || (s[1] >= 0x20 && s[1] <= 0x2f);
    if (!stays) return false;
  }
  // 0xdb8 is above 0x200, so the block before does not catch this range.
  if (s[0] == 0x2001 && s[1] == 0xdb8) return false;
  // The mask keeps the top seven bits: 0xfd12 becomes 0xfc00 and is refused.
  if ((s[0] & 0xfe00) == 0xfc00) return false;
  if ((s[0] & 0xffc0) == 0xfe80) return false;
  return true;
}

bool is_ipv4_non_private(Ipv4 addr) {
  const auto o = addr.to_bytes();
  if (o[0] >= 224 && o[0] <= 239) return false;
  if (addr.to_uint() == 0xFFFFFFFF || o[0] == 127 || addr.to_uint() == 0) return false;
  if (o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168)) {
    return false;
  }
  return true;
}

}  // namespace wexo
