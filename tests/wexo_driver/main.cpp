// wexo-driver --server HOST:PORT --token T --name N [options]
//
// Builds an engine Config from its options, runs the engine and prints one JSON line per engine
// callback on standard output ({"callback":"success"}, ...). Logs go to standard error. Ends
// cleanly on SIGINT and SIGTERM (the engine is stopped and waited for at most 5 s). While it runs
// it also prints {"callback":"nat_info",...} after every NAT-type test and
// {"callback":"route",...} whenever a peer's paths change.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "engine/core/config.h"
#include "engine/engine.h"
#include "engine/nat/nat.h"
#include "engine/tun_tap_device/fake_device.h"
#include "platform/engine_tun.h"
#include "platform/net_hooks.h"

namespace {

using nlohmann::ordered_json;

// Goes to standard output for --help and to standard error from usage_error. The defaults it names
// for --cipher, --channel and --client-version are set at the top of main, so a change there needs
// one here.
const char* kHelp =
    "usage: wexo-driver --server HOST:PORT --token T --name N [options]\n"
    "  --server ADDR        server address: HOST:PORT, tcp://HOST:PORT, udp://HOST:PORT, "
    "txt:DOMAIN\n"
    "  --token T            network token\n"
    "  --name N             device name shown to peers\n"
    "  --device-id ID       device identity (default: the name)\n"
    "  --password P         network password (peer traffic cipher)\n"
    "  --cipher M           aes_gcm | chacha20_poly1305 | chacha20 | xor | none\n"
    "                       (default chacha20_poly1305, the client's)\n"
    "  --nonce-word W       counter | random: how the ChaCha20 ciphers pick the nonce word\n"
    "                       (default counter; random is other members' way, for tests)\n"
    "  --secret             protect the server channel (RSA handshake and session key)\n"
    "  --name-server NS     DNS server for the server address (repeatable)\n"
    "  --ip A.B.C.D         virtual address to ask for\n"
    "  --channel T          relay | p2p | all (default relay)\n"
    "  --stun HOST:PORT     STUN server for the NAT test and address requests (repeatable; no\n"
    "                       built-in list, a missing port is 3478)\n"
    "  --punch-model M      all | ipv4 | ipv6 | ipv4-tcp | ipv4-udp | ipv6-tcp | ipv6-udp\n"
    "                       (default all)\n"
    "  --public-range CIDR  tests only: count this documentation range as public addresses\n"
    "  --client-version V   version text sent in the registration (default 0.4.7-beta)\n"
    "  --tun NAME           create a real TUN adapter named NAME (needs CAP_NET_ADMIN); without\n"
    "                       it a fake adapter records what it is given\n"
    "  --lz4                compress peer packets with LZ4 when that pays\n"
    "  --finger             add the network-token finger to every peer packet's cipher tail\n"
    "  --mtu N              adapter MTU (default 1420)\n"
    "  --in-ip CIDR,GW      reach network CIDR through the member at GW (repeatable)\n"
    "  --out-ip CIDR        accept peer traffic for network CIDR (repeatable)\n"
    "  --ports P,P,...      local UDP ports of the main sockets (0: any; default two)\n"
    "  --first-latency      prefer the route with the lowest latency\n"
    "  --loss-rate R        drop sent packets with probability R (0..1; tests only)\n"
    "  --delay MS           delay sent packets by MS milliseconds (tests only)\n"
    "  --traffic            count traffic per peer\n"
    "  --allow-wireguard    accept WireGuard-tunnelled packets from the server\n"
    "  --local-dev NAME     send through the interface NAME (and take its address as local)\n"
    "  --tap                ask for a TAP adapter instead of TUN\n"
    "  --print-config       print the engine configuration as {\"config\":TEXT} first\n"
    "  --log-level L        debug | info | warn | error (default info)\n"
    "  --help               this text\n"
    "output lines besides the callbacks:\n"
    "  {\"callback\":\"nat_info\",\"nat_type\":\"Cone\"|\"Symmetric\",...}  after each NAT test\n"
    "  "
    "{\"callback\":\"route\",\"virtual_ip\":IP,\"routes\":[{\"protocol\",\"addr\",\"metric\","
    "\"rt\"}]}\n"
    "                       whenever a peer's paths change (best first; empty: none)\n";

// Turns each engine callback into one JSON line. The watcher thread prints through the same
// object, so mu_ keeps lines from different threads apart as well as guarding stopped_.
class PrintingCallback : public wexo::EngineCallback {
 public:
  void success() override { print({{"callback", "success"}}); }
  void create_tun(wexo::TunDeviceInfo i) override {
    print({{"callback", "create_tun"}, {"name", i.name}, {"version", i.version}});
  }
  void connect(wexo::ConnectInfo i) override {
    print({{"callback", "connect"}, {"count", i.count}, {"address", wexo::addr_text(i.address)}});
  }
  bool handshake(wexo::HandshakeInfo i) override {
    ordered_json j{{"callback", "handshake"}, {"version", i.version}};
    // The key stays in the line as null when there is no finger, so a reader finds the same keys
    // in every handshake line.
    j["finger"] = i.finger ? ordered_json(*i.finger) : ordered_json(nullptr);
    j["text"] = wexo::display(i);
    print(j);
    return true;
  }
  bool register_(wexo::RegisterInfo i) override {
    print({{"callback", "register"},
           {"virtual_ip", i.virtual_ip.to_string()},
           {"virtual_netmask", i.virtual_netmask.to_string()},
           {"virtual_gateway", i.virtual_gateway.to_string()}});
    return true;
  }
  void error(wexo::ErrorInfo e) override {
    ordered_json j{{"callback", "error"}, {"code", wexo::to_string(e.code)}};
    // As with the finger, a missing message is printed as null and the key is not dropped.
    j["msg"] = e.msg ? ordered_json(*e.msg) : ordered_json(nullptr);
    j["text"] = wexo::display(e);
    print(j);
  }
  void stop() override {
    // print() locks mu_ itself and std::mutex is not recursive, so this call has to come before
    // the lock below. It also means that whoever sees stopped_ set knows the stop line is already
    // out.
    print({{"callback", "stop"}});
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The stop callback runs on the thread that released the last engine Worker, just after the
  // waiters were woken: give it a moment before the process ends.
  void wait_stopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate covers a stop() that ran before the wait began, as well as spurious wakeups. A
    // timeout is not reported: the caller goes on either way.
    cv_.wait_for(lock, limit, [&] { return stopped_; });
  }
  void peer_client_list(std::vector<wexo::PeerClientInfo> peers) override {
    // Created as an array so that an empty peer list prints as [] and not as null.
    ordered_json list = ordered_json::array();
    for (const auto& p : peers)
      list.push_back({{"name", p.name},
                      {"virtual_ip", p.virtual_ip.to_string()},
                      {"status", p.status},
                      {"client_secret", p.client_secret}});
    print({{"callback", "peer_client_list"}, {"peers", list}});
  }

  void print(const ordered_json& j) {
    std::lock_guard lock(mu_);
    // std::endl flushes each line, so a program reading through a pipe sees it at once.
    std::cout << j.dump() << std::endl;
  }

 private:
  std::mutex mu_;  // keeps lines whole; guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The log level is kept outside params because it sets up spdlog and is not part of the engine's
// configuration.
struct Options {
  wexo::ConfigParams params;
  std::string log_level = "info";
};

// "A.B.C.D/N" as (network, mask), the network masked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidr(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address_v4(text.substr(0, slash), ec);
  unsigned bits = 0;
  // When the slash is the last character, b equals e, which still points within the string's
  // bounds; the check below refuses that empty prefix length.
  const char* b = text.data() + slash + 1;
  const char* e = text.data() + text.size();
  auto [end, err] = std::from_chars(b, e, bits);
  // end != e refuses trailing text such as "24x". Limiting bits to 32 here also keeps the shift
  // count below from going negative.
  if (ec || err != std::errc() || end != e || b == e || bits > 32) return std::nullopt;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return std::pair{ip.to_uint() & mask, mask};
}

// Succeeds only when the whole text is one number that fits T. For std::uint16_t, "65535" is read,
// while "70000", "-1", " 5" and "5x" all give nullopt.
template <typename T>
std::optional<T> parse_number(const std::string& text) {
  T v{};
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Engine fields that are switched on by a bare flag; false when `a` is none of them.
bool field_flag(const std::string& a, wexo::ConfigParams& p) {
  if (a == "--finger")
    p.finger = true;
  else if (a == "--first-latency")
    p.first_latency = true;
  else if (a == "--traffic")
    p.enable_traffic = true;
  else if (a == "--allow-wireguard")
    p.allow_wire_guard = true;
  else if (a == "--tap")
    p.tap = true;
  else
    return false;
  return true;
}

// Engine fields that take a value: nullopt when `a` is none of them, else the error text (empty
// when the value was taken).
std::optional<std::string> field_value(const std::string& a, const std::string& v,
                                       wexo::ConfigParams& p) {
  if (a == "--mtu") {
    auto n = parse_number<std::uint32_t>(v);
    if (!n) return "bad mtu " + v;
    p.mtu = *n;
  } else if (a == "--in-ip") {
    auto comma = v.find(',');
    auto net = parse_cidr(v.substr(0, comma));
    boost::system::error_code ec;
    auto gw = comma == std::string::npos
                  ? boost::asio::ip::address_v4()
                  : boost::asio::ip::make_address_v4(v.substr(comma + 1), ec);
    if (!net || comma == std::string::npos || ec) return "bad --in-ip " + v + " (CIDR,GATEWAY)";
    p.in_ips.push_back(wexo::InIp{net->first, net->second, gw});
  } else if (a == "--out-ip") {
    auto net = parse_cidr(v);
    if (!net) return "bad --out-ip " + v + " (CIDR)";
    p.out_ips.push_back(wexo::OutIp{net->first, net->second});
  } else if (a == "--ports") {
    std::vector<std::uint16_t> ports;
    // The test is <= so that a trailing comma or an empty text still yields one last empty piece,
    // which fails to parse. For "0,5000", at goes 0, 2, 7 and the loop ends because 7 is past the
    // size of 6.
    for (std::size_t at = 0; at <= v.size();) {
      auto comma = std::min(v.find(',', at), v.size());
      auto n = parse_number<std::uint16_t>(v.substr(at, comma - at));
      if (!n) return "bad --ports " + v;
      ports.push_back(*n);
      at = comma + 1;
    }
    // Assigned only after every piece has parsed, and as a whole: a second --ports replaces the
    // first list, while --in-ip and --out-ip add to theirs.
    p.ports = std::move(ports);
  } else if (a == "--loss-rate") {
    char* end = nullptr;
    double r = std::strtod(v.c_str(), &end);
    // strtod consumes nothing from an empty text and leaves end at the terminator, so emptiness
    // needs its own test. The range is written as a negated condition because strtod accepts
    // "nan", for which both comparisons are false.
    if (v.empty() || *end != '\0' || !(r >= 0.0 && r <= 1.0)) return "bad --loss-rate " + v;
    p.packet_loss_rate = r;
  } else if (a == "--delay") {
    auto n = parse_number<std::uint32_t>(v);
    if (!n) return "bad --delay " + v;
    p.packet_delay = *n;
  } else if (a == "--local-dev") {
    // Taken as it stands, with no check here that such an interface exists.
    p.local_device_name = v;
  } else {
    return std::nullopt;
  }
  return std::string();
}

ordered_json nat_info_line(const wexo::NatInfo& n) {
  ordered_json ips = ordered_json::array(), ports = ordered_json::array();
  for (const auto& ip : n.public_ips) ips.push_back(ip.to_string());
  for (auto p : n.public_ports) ports.push_back(p);
  // A braced list of pairs that each begin with a string becomes a JSON object, and ordered_json
  // keeps the keys as written, so "callback" comes first in the line.
  return {{"callback", "nat_info"},
          {"nat_type", wexo::debug_name(n.nat_type)},
          {"public_ips", ips},
          {"public_ports", ports},
          {"public_port_range", n.public_port_range},
          {"public_tcp_port", n.public_tcp_port}};
}

// Keeps the routes in the order given. An empty vector prints as "routes":[], which is how
// watch_engine reports that a peer has no path left.
ordered_json route_line(std::uint32_t ip, const std::vector<wexo::Route>& routes) {
  ordered_json list = ordered_json::array();
  for (const auto& r : routes)
    list.push_back({{"protocol", r.protocol == wexo::ConnectProtocol::UDP ? "udp" : "tcp"},
                    {"addr", wexo::addr_text(r.addr)},
                    {"metric", r.metric},
                    {"rt", r.rt}});
  return {{"callback", "route"}, {"virtual_ip", wexo::Ipv4(ip).to_string()}, {"routes", list}};
}

// Polls the engine four times a second and prints what changed.
void watch_engine(const wexo::WexoEngine& engine, PrintingCallback& out,
                  const std::atomic<bool>& watching) {
  // Starts at 0, so nothing is printed before the first test is done. Several tests finishing
  // between two polls give a single line, with the result as it stands at the poll.
  std::uint64_t tests_seen = 0;
  std::map<std::uint32_t, std::vector<wexo::Route>> printed;
  while (watching.load()) {
    const auto nat = engine.nat_status();
    if (nat.tests_done != tests_seen) {
      tests_seen = nat.tests_done;
      out.print(nat_info_line(nat.info));
    }
    // Peers with an empty route list are left out, so they are treated the same as peers the
    // engine no longer lists.
    std::map<std::uint32_t, std::vector<wexo::Route>> now;
    for (auto& [ip, routes] : engine.route_list())
      if (!routes.empty()) now[ip] = std::move(routes);
    for (const auto& [ip, routes] : now) {
      auto it = printed.find(ip);
      // Whole vectors are compared, so a new order of the same paths counts as a change and prints
      // again.
      if (it == printed.end() || it->second != routes) out.print(route_line(ip, routes));
    }
    // A peer that was printed before and now has no path gets one line with an empty list.
    // Replacing printed with now afterwards keeps that line from being repeated at the next poll.
    for (const auto& [ip, routes] : printed)
      if (!now.count(ip)) out.print(route_line(ip, {}));
    printed = std::move(now);
    // The flag is only read between polls, so joining this thread can take the rest of a sleep, up
    // to about a quarter of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Returns 2 so that a caller can tell a bad command line from a failed start, which exits with 1,
// and from an engine that did not stop in time, which exits with 3.
int usage_error(const std::string& text) {
  std::cerr << "wexo-driver: " << text << "\n" << kHelp;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // These defaults are set before the options are read, so an option given on the command line
  // overwrites them.
  o.params.client_version = "0.4.7-beta";
  o.params.use_channel_type = wexo::UseChannelType::Relay;
  o.params.cipher_model = wexo::CipherModel::Chacha20Poly1305;
  // Presence is tracked apart from the text, so a required option given with an empty value passes
  // the check after the loop.
  bool have_server = false, have_token = false, have_name = false, real_tun = false;
  bool print_config = false;
  std::optional<std::string> device_id;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, so it may be called only once per option. The next argument is taken
    // whatever it looks like, even if it begins with "--". The reference a stays valid because
    // args itself does not change.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Acts as soon as it is reached: a mistake earlier on the command line is reported first, and
    // anything after it is not looked at.
    if (a == "--help") {
      std::cout << kHelp;
      return 0;
    }
    if (a == "--secret") {
      o.params.server_encrypt = true;
      continue;
    }
    if (a == "--lz4") {
      o.params.compressor = wexo::Compressor::Lz4;
      continue;
    }
    if (a == "--print-config") {
      print_config = true;
      continue;
    }
    // Bare flags have to be handled before value() runs, or a flag would swallow the option that
    // follows it.
    if (field_flag(a, o.params)) continue;
    auto v = value();
    if (!v) return usage_error("missing value for " + a);
    // The condition tests whether there is a result, not whether the text is empty. nullopt falls
    // through to the options below, an empty text means the value was stored, and other text is
    // the error to show.
    if (auto err = field_value(a, *v, o.params)) {
      if (!err->empty()) return usage_error(*err);
      continue;
    }
    // The comma operator joins the assignment and its flag into one statement, which these
    // branches without braces need.
    if (a == "--server")
      o.params.server_address = *v, have_server = true;
    else if (a == "--token")
      o.params.token = *v, have_token = true;
    else if (a == "--name")
      o.params.name = *v, have_name = true;
    else if (a == "--device-id")
      device_id = *v;
    else if (a == "--password")
      o.params.password = *v;
    else if (a == "--client-version")
      o.params.client_version = *v;
    else if (a == "--name-server")
      o.params.name_servers.push_back(*v);
    else if (a == "--tun")
      o.params.device_name = *v, real_tun = true;
    else if (a == "--log-level")
      o.log_level = *v;
    else if (a == "--cipher") {
      auto m = wexo::cipher_model_from_display(*v);
      if (!m) return usage_error("unknown cipher " + *v);
      o.params.cipher_model = *m;
    } else if (a == "--nonce-word") {
      // Unlike the options stored in o.params, this one takes effect at once through a call,
      // before the engine is created.
      if (*v == "counter")
        wexo::set_chacha_nonce_word(wexo::ChaChaNonceWord::Counter);
      else if (*v == "random")
        wexo::set_chacha_nonce_word(wexo::ChaChaNonceWord::Random);
      else
        return usage_error("unknown nonce word " + *v);
    } else if (a == "--ip") {
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address_v4(*v, ec);
      if (ec) return usage_error("bad address " + *v);
      o.params.ip = ip;
    } else if (a == "--stun") {
      // Each use adds one server, and the text is passed on without a check here.
      o.params.stun_server.push_back(*v);
    } else if (a == "--punch-model") {
      // The accepted spellings match the --punch-model line of the help text, so a new model needs
      // an entry in both places.
      static const std::pair<const char*, wexo::PunchModel> kModels[] = {
          {"all", wexo::PunchModel::All},          {"ipv4", wexo::PunchModel::IPv4},
          {"ipv6", wexo::PunchModel::IPv6},        {"ipv4-tcp", wexo::PunchModel::IPv4Tcp},
          {"ipv4-udp", wexo::PunchModel::IPv4Udp}, {"ipv6-tcp", wexo::PunchModel::IPv6Tcp},
          {"ipv6-udp", wexo::PunchModel::IPv6Udp}};
      auto m = std::find_if(std::begin(kModels), std::end(kModels),
                            [&](const auto& e) { return *v == e.first; });
      if (m == std::end(kModels)) return usage_error("unknown punch model " + *v);
      o.params.punch_model = m->second;
    } else if (a == "--public-range") {
      // The parser's own message becomes the usage error. A valid range is applied at once by a
      // call, as with --nonce-word, and is not kept in o.params.
      auto net = wexo::parse_ipv4_net(*v);
      if (!net) return usage_error(net.error().message);
      wexo::set_default_address_policy({*net});
    } else if (a == "--channel") {
      if (*v == "relay")
        o.params.use_channel_type = wexo::UseChannelType::Relay;
      else if (*v == "p2p")
        o.params.use_channel_type = wexo::UseChannelType::P2p;
      else if (*v == "all")
        o.params.use_channel_type = wexo::UseChannelType::All;
      else
        return usage_error("unknown channel type " + *v);
    } else {
      return usage_error("unknown option " + a);
    }
  }
  if (!have_server || !have_token || !have_name)
    return usage_error("--server, --token and --name are required");
  // Worked out after the loop so that --name and --device-id can come in either order.
  o.params.device_id = device_id.value_or(o.params.name);

  // Standard output carries only the JSON lines.
  auto err_logger = spdlog::stderr_color_mt("wexo-driver");
  spdlog::set_default_logger(err_logger);
  // from_str gives level off for a name it does not know, so such a text turns logging off and is
  // not reported as a usage error.
  spdlog::set_level(spdlog::level::from_str(o.log_level));

  // The signals are taken by sigwait below; every engine thread inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before the engine and the watcher start their threads, since a thread takes over
  // the mask of its creator. A signal that arrives during start-up stays pending until sigwait
  // takes it, so the run still ends in order.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // o.params is moved from here, so later code relies on real_tun and print_config, which are kept
  // as separate variables.
  auto config = wexo::engine_config_new(std::move(o.params));
  if (!config) {
    // Printed directly because the callback object is only created further down.
    std::cout << ordered_json{{"callback", "config_error"}, {"error", config.error().full()}}.dump()
              << std::endl;
    return 1;
  }
  // Has to run before engine_new, which takes the configuration by move.
  if (print_config)
    std::cout << ordered_json{{"config", wexo::debug_text(*config)}}.dump() << std::endl;
  auto callback = std::make_shared<PrintingCallback>();
  // Called before engine_new so that the hooks are in place when the engine is created.
  zul::platform::install_net_hooks();
  // main keeps its own reference to callback, because the watcher prints through it and
  // wait_stopped is called on it after the engine has stopped. The fake factory is converted by
  // hand to the base pointer type so that the conditional can choose between the two.
  auto engine = wexo::engine_new(
      std::move(*config), callback, std::make_shared<wexo::TunDeviceSlot>(),
      real_tun ? zul::platform::linux_tun_factory()
               : std::shared_ptr<wexo::TunDeviceFactory>(std::make_shared<wexo::FakeTunFactory>()));
  if (!engine) {
    // Ends with the same exit code as a configuration error, so the two are told apart by the
    // callback name in the line.
    std::cout << ordered_json{{"callback", "engine_error"}, {"error", engine.error().full()}}.dump()
              << std::endl;
    return 1;
  }
  std::atomic<bool> watching{true};
  // The thread uses the engine, the callback and the flag by reference, so it has to be joined
  // while all three still exist.
  std::thread watcher([&] { watch_engine(**engine, *callback, watching); });
  int sig = 0;
  // Both signals lead to the same ending, so sig is not looked at. They stay blocked afterwards,
  // so a second Ctrl-C does not cut the shutdown short.
  sigwait(&set, &sig);
  // The watcher ends before the engine is told to stop, so it prints no route lines for paths that
  // vanish only because of the shutdown.
  watching.store(false);
  watcher.join();
  (*engine)->stop();
  // Waiting for the stop callback makes sense only if the engine did stop, so the extra 2 seconds
  // apply only then. With both waits used up, this takes about 7 seconds.
  bool stopped = (*engine)->wait_stop(std::chrono::seconds(5));
  if (stopped) callback->wait_stopped(std::chrono::seconds(2));
  // std::_Exit neither flushes streams nor runs atexit handlers, so the output and the log have to
  // be finished by hand first.
  std::cout.flush();
  spdlog::shutdown();
  // Engine threads are detached; ending without running static destructors keeps a thread that
  // is still unwinding from meeting torn-down library state.
  std::_Exit(stopped ? 0 : 3);
}
