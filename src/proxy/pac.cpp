/*
 * Builds the proxy auto-config script from host patterns and answers HTTP requests for it, working
 * on strings alone.
 */
#include "src/proxy/pac.h"

#include "src/proxy/request_head.h"

namespace zul {
namespace {

// Backslashes are doubled before quotes are escaped; the other order would double the backslash
// that guards a quote. "it's" becomes "it\'s".
std::string escape_js(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  std::string quoted;
  quoted.reserve(out.size());
  for (char c : out) {
    if (c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace

std::string pac_url(unsigned short port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(platform::kOwnPacPath) + "?" +
         std::string(platform::kOwnPacQuery);
}

std::string pac_host_condition(std::span<const std::string_view> patterns) {
  // An empty list must still give a valid condition, since the script places it inside "if (...)".
  if (patterns.empty()) return "false";
  std::string out;
  for (auto p : patterns) {
    if (!out.empty()) out += " || ";
    if (p.size() >= 2 && p.substr(0, 2) == "*.") {
      std::string d = escape_js(p.substr(2));
      // "*.example.com" matches the bare domain and its subdomains. The leading dot keeps
      // "badexample.com" out.
      out += "host === '" + d + "' || dnsDomainIs(host, '." + d + "')";
    } else {
      out += "host === '" + escape_js(p) + "'";
    }
  }
  return out;
}

std::string build_pac_script(std::span<const std::string_view> proxied,
                             std::span<const std::string_view> direct,
                             std::string_view proxy_address) {
  std::string entry = escape_js("PROXY " + std::string(proxy_address));
  std::string s;
  s += "function FindProxyForURL(url, host) {\n";
  s += "host = (host || '').toLowerCase();\n";
  s += "if (!host || isPlainHostName(host)) return 'DIRECT';\n";
  // Direct patterns are tested first, so a host in both lists bypasses the proxy.
  s += "if (" + pac_host_condition(direct) + ") return 'DIRECT';\n";
  // The trailing DIRECT lets the browser connect by itself when the local proxy does not answer.
  s += "if (" + pac_host_condition(proxied) + ") return '" + entry + "; DIRECT';\n";
  s += "return 'DIRECT';\n";
  s += "}\n";
  return s;
}

std::string pac_reply(std::string_view request, const std::string& script) {
  if (!is_valid_utf8(request)) return std::string(kPacNotFound);
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The path may stand anywhere in a GET line, so the query behind it plays no part in the match.
  if (line.size() <= 3 || line.substr(0, 4) != "GET " ||
      line.find(platform::kOwnPacPath) == line.npos) {
    return std::string(kPacNotFound);
  }
  std::string reply = "HTTP/1.1 200 OK\r\n";
  reply += "Content-Type: application/x-ns-proxy-autoconfig\r\n";
  reply += "Content-Length: " + std::to_string(script.size()) + "\r\n";
  reply += "Cache-Control: no-store\r\n";
  reply += "Connection: close\r\n\r\n";
  reply += script;
  return reply;
}

}  // namespace zul
