/*
 * Turns raw caller parameters into a checked Config, prints that record as debug text and derives
 * the client secret hash from it. engine_config_new normalises the server lists, checks lengths,
 * strips the scheme, resolves the server name, picks one address and then looks up the local
 * interface; the first failing step ends construction with its error. The hash is derived from a
 * finished Config, because it needs the password, the token and the cipher model together.
 */
#include "engine/core/config.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/ip/address_v6.hpp>

#include "engine/cipher/xor.h"
#include "engine/core/dns.h"
#include "engine/core/net_socket.h"
#include "engine/util/log.h"

namespace wexo {

namespace {

// None is printed without quotes, so an unset value differs from a set one holding that word,
// which prints as Some("None").
std::string opt_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : "None";
}
template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string opt_ip(const std::optional<Ipv4>& v) {
  return v ? fmt::format("Some({})", v->to_string()) : "None";
}
std::string list_text(const std::vector<std::string>& l) {
  std::string out = "[";
  // The comma belongs to the front of each entry after the first, so two entries a and b give
  // ["a", "b"] and an empty list gives [].
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", \"" : "\"") + l[i] + "\"";
  return out + "]";
}

// Full Unicode lower-casing is not needed for the scheme test: every scheme and every host name
// character that matters is ASCII, and non-ASCII bytes are kept as they are.
std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
std::vector<T> mask_sort(std::vector<T> list) {
  for (auto& e : list) e.dest &= e.mask;
  std::stable_sort(list.begin(), list.end(),
                   [](const T& a, const T& b) { return a.dest > b.dest; });
  return list;
}

}  // namespace

std::string debug_text(const Config& c) {
  std::string in_ips = "[";
  for (std::size_t i = 0; i < c.in_ips.size(); ++i)
    in_ips += fmt::format("{}({}, {}, {})", i ? ", " : "", c.in_ips[i].dest, c.in_ips[i].mask,
                          c.in_ips[i].gateway.to_string());
  in_ips += "]";
  std::string out_ips = "[";
  for (std::size_t i = 0; i < c.out_ips.size(); ++i)
    out_ips += fmt::format("{}({}, {})", i ? ", " : "", c.out_ips[i].dest, c.out_ips[i].mask);
  out_ips += "]";
  std::string ports = "None";
  // A list that is set but empty prints as Some([]), which keeps it apart from None.
  if (c.ports) {
    ports = "Some([";
    for (std::size_t i = 0; i < c.ports->size(); ++i)
      ports += fmt::format("{}{}", i ? ", " : "", (*c.ports)[i]);
    ports += "])";
  }
  return fmt::format(
      "Config {{ tap: {}, token: \"{}\", device_id: \"{}\", client_version: \"{}\", name: \"{}\", "
      "server_address: {}, server_address_str: \"{}\", name_servers: {}, stun_server: {}, "
      "in_ips: {}, out_ips: {}, password: {}, mtu: {}, protocol: {}, ip: {}, server_encrypt: {}, "
      "cipher_model: {}, finger: {}, punch_model: {}, ports: {}, first_latency: {}, "
      "device_name: {}, use_channel_type: {}, packet_loss_rate: {}, packet_delay: {}, "
      "compressor: {}, enable_traffic: {}, allow_wire_guard: {}, local_ipv4: {}, "
      "local_interface: {} }}",
      c.tap, log::kMasked, log::kMasked, c.client_version, c.name, addr_text(c.server_address),
      c.server_address_str, list_text(c.name_servers), list_text(c.stun_server), in_ips, out_ips,
      c.password ? fmt::format("Some(\"{}\")", log::kMasked) : "None", opt_num(c.mtu),
      to_string(c.protocol), opt_ip(c.ip), c.server_encrypt, cipher_model_debug(c.cipher_model),
      c.finger, to_string(c.punch_model), ports, c.first_latency, opt_text(c.device_name),
      to_string(c.use_channel_type), opt_num(c.packet_loss_rate), c.packet_delay,
      compressor_debug(c.compressor), c.enable_traffic, c.allow_wire_guard, opt_ip(c.local_ipv4),
      debug_text(c.local_interface));
}

// Adds the standard STUN port only where an entry has no colon: "host" becomes "host:3478", while
// "host:5000" stays as it is.
std::vector<std::string> normalize_stun_servers(std::vector<std::string> list) {
  for (auto& s : list)
    if (s.find(':') == std::string::npos) s += ":3478";
  return list;
}

std::vector<std::string> normalize_name_servers(std::vector<std::string> list) {
  for (auto& s : list) {
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(s, ec);
    if (!ec)
      s = fmt::format("[{}]:53", v6.to_string());
    else if (s.find(':') == std::string::npos)
      s += ":53";
  }
  return list;
}

std::vector<InIp> in_ips_mask_sort(std::vector<InIp> list) {
  return mask_sort(std::move(list));
}
std::vector<OutIp> out_ips_mask_sort(std::vector<OutIp> list) {
  return mask_sort(std::move(list));
}

// Drops the gateway and keeps the order of the list.
std::vector<std::pair<Ipv4, Ipv4>> in_ips_route_pairs(const std::vector<InIp>& list) {
  std::vector<std::pair<Ipv4, Ipv4>> out;
  for (const auto& e : list) out.emplace_back(Ipv4(e.dest), Ipv4(e.mask));
  return out;
}

// Blocks the calling thread while the server name is resolved. The length checks come before that
// lookup, so bad input fails without network traffic. Lengths are counted in bytes and must be 1
// to 128; an empty value gets the same message as one that is too long.
Result<Config> engine_config_new(ConfigParams p) {
  auto stun = normalize_stun_servers(std::move(p.stun_server));
  auto name_servers = normalize_name_servers(std::move(p.name_servers));
  if (p.token.empty() || p.token.size() > 128) return fail(Error::other("token too long"));
  if (p.device_id.empty() || p.device_id.size() > 128)
    return fail(Error::other("device_id too long"));
  std::string client_version = p.client_version.value_or("");
  if (p.name.empty() || p.name.size() > 128) return fail(Error::other("name too long"));
  std::string addr = ascii_lower(p.server_address);
  ConnectProtocol protocol = ConnectProtocol::UDP;
  if (addr.starts_with("ws://")) return fail(Error::other("Ws not supported"));
  if (addr.starts_with("wss://")) return fail(Error::other("Wss not supported"));
  if (addr.starts_with("udp://")) {
    addr = addr.substr(6);
  } else if (addr.starts_with("tcp://")) {
    addr = addr.substr(6);
    protocol = ConnectProtocol::TCP;
  }
  // The lookup accepts only name servers with a port, so it needs the normalised list. It gets a
  // copy, as the list itself is moved into the record further down.
  auto resolved = dns_resolve_server(addr, name_servers, LocalInterface{0});
  if (!resolved) return fail(resolved.error());
  auto chosen = dns_select_address(std::move(*resolved));
  if (!chosen) return fail(chosen.error());
  auto in_ips = in_ips_mask_sort(std::move(p.in_ips));
  LocalInterface local_interface{0};
  std::optional<Ipv4> local_ipv4;
  // Without a device name the interface stays at 0 and local_ipv4 stays empty. A name that cannot
  // be looked up fails the whole construction.
  if (p.local_device_name) {
    auto found = get_interface(*p.local_device_name);
    if (!found) return fail(found.error());
    local_interface = found->interface;
    local_ipv4 = found->ipv4;
    log::target("wexo::core")
        ->info("default_interface = {} local_ip= {}", debug_text(local_interface),
               local_ipv4->to_string());
  }
  Config c;
  c.tap = p.tap;
  c.token = std::move(p.token);
  c.device_id = std::move(p.device_id);
  c.client_version = std::move(client_version);
  c.name = std::move(p.name);
  c.server_address = *chosen;
  c.server_address_str = std::move(addr);
  c.name_servers = std::move(name_servers);
  c.stun_server = std::move(stun);
  c.in_ips = std::move(in_ips);
  c.out_ips = std::move(p.out_ips);
  c.password = std::move(p.password);
  c.mtu = p.mtu;
  c.protocol = protocol;
  c.ip = p.ip;
  c.server_encrypt = p.server_encrypt;
  c.cipher_model = p.cipher_model;
  c.finger = p.finger;
  c.punch_model = p.punch_model;
  c.ports = std::move(p.ports);
  c.first_latency = p.first_latency;
  c.device_name = std::move(p.device_name);
  c.use_channel_type = p.use_channel_type;
  c.packet_loss_rate = p.packet_loss_rate;
  c.packet_delay = p.packet_delay;
  c.compressor = p.compressor;
  c.enable_traffic = p.enable_traffic;
  c.allow_wire_guard = p.allow_wire_guard;
  c.local_ipv4 = local_ipv4;
  c.local_interface = local_interface;
  return c;
}

// Yields nothing without a password or with cipher model None. Otherwise the input is the cipher
// name, the password and the token in that order; changing the order or the name text changes the
// hash.
std::optional<SecretHash> compute_client_secret_hash(const Config& c) {
  if (!c.password || c.cipher_model == CipherModel::None) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  if (c.cipher_model == CipherModel::Xor) {
    std::string in = "Xor" + *c.password + c.token;
    digest = xor_key_derive(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
  } else {
    std::string in = std::string(cipher_model_display(c.cipher_model)) + *c.password + c.token;
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest.data(), &len, EVP_sha256(), nullptr);
  }
  SecretHash out{};
  // Keeps the second half of the 32-byte digest, indexes 16 to 31, which fills the 16 bytes of
  // SecretHash exactly.
  std::copy(digest.begin() + 16, digest.end(), out.begin());
  return out;
}

}  // namespace wexo
