/*
 * Sends a nudge or a private message as one blocking HTTP POST and turns the outcome into a
 * CommandResult. The two request functions build the JSON and choose the path; send_peer_message
 * checks the address, sets up a libcurl handle, performs the transfer and judges it by the reply's
 * status code. The path also selects the label that opens the error texts specific to a message.
 * Each call creates and frees its own handle and header list.
 */
#include "src/peers/peer_messages.h"

#include <curl/curl.h>

#include <memory>

#include <boost/asio/ip/address_v4.hpp>

#include "src/core/command_bodies.h"

namespace zul {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The reply body is never looked at: the first body byte ends the transfer, so a peer cannot
// hold the sender by trickling a body after its status line.
size_t stop_at_body(char*, size_t, size_t, void*) {
  // Accepting fewer bytes than offered makes libcurl abort with a write error, so the caller must
  // not read a nonzero result code as failure.
  return 0;
}

std::string cannot_connect(std::string_view label, const std::string& peer_ip) {
  return std::string(label) + "发送失败：无法连接对方设备 " + peer_ip +
         "，请确认对方在线并已开启接收拍一拍与私信";
}

}  // namespace

std::string_view peer_message_label(std::string_view path) {
  if (path == "/tap") return "拍一拍";
  if (path == "/private_message") return "私信";
  return "点对点消息";
}

bool is_ipv4_literal(std::string_view text) {
  // The error_code overload reports malformed text without throwing.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(text), ec);
  return !ec;
}

CommandResult send_peer_message(const std::string& peer_ip, std::string_view path, const Json& body,
                                const PeerMessageOptions& options) {
  const std::string_view label = peer_message_label(path);
  if (!is_ipv4_literal(peer_ip)) return CommandResult::failure(cannot_connect(label, peer_ip));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // Appending to a non-empty list returns the same head, so this pointer stays the owner. A failed
  // append resets it, and the check below covers both cases.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // No "Expect: 100-continue" round trip before a longer message.
  if (headers && curl_slist_append(headers.get(), "Expect:") == nullptr) headers.reset();
  if (!curl || !headers) {
    return CommandResult::failure("点对点消息：无法创建请求客户端，请稍后重试");
  }

  const std::string url =
      "http://" + peer_ip + ":" + std::to_string(options.port) + std::string(path);
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  const std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // A peer on the virtual network is reached directly, never through a configured proxy.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which is unsafe in a multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so payload must stay alive and unchanged until the transfer
  // ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_at_body);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status stays 0 if no reply head arrived. A 200 with a body ends in a write error yet still
  // counts as delivered.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) {
    // No reply head arrived.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return CommandResult::failure(std::string(label) +
                                    "发送失败：请求对方设备超时，请确认对方仍在线");
    }
    return CommandResult::failure(cannot_connect(label, peer_ip));
  }
  // Redirects are not followed, so a 302 is reported as a failure.
  if (status >= 200 && status <= 299) return CommandResult::ok();
  return CommandResult::failure(std::string(label) + "发送失败：对方设备返回 HTTP " +
                                std::to_string(status));
}

// Delivery failures travel inside the CommandResult, not as the outer Result's error.
Result<CommandResult> send_tap(TapRequest request) {
  Json body = Json::object();
  body["device_name"] = request.device_name;
  return send_peer_message(request.peer_ip, "/tap", body);
}

Result<CommandResult> send_private_message(PrivateMessageRequest request) {
  Json body = Json::object();
  body["device_name"] = request.device_name;
  body["message"] = request.message;
  return send_peer_message(request.peer_ip, "/private_message", body);
}

}  // namespace zul
