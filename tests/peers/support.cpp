/*
 * Captures log records and plays either end of an HTTP exchange over plain loopback sockets. The
 * client side comes as a one-shot exchange or as a connection driven step by step; the listener
 * stands in for a peer. Reads poll against a deadline fixed at their start, so a peer that
 * trickles bytes cannot stretch the limit. Socket failures are not thrown but show as a negative
 * descriptor, port 0, status 0 or an empty result, which the calling test has to check.
 */
#include "tests/peers/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "src/core/log.h"
#include "src/core/record_limiter.h"

namespace zul::test {

// Adds its own sink to the target's logger. The ring keeps the last 256 records, so older ones
// drop out of a longer run.
LogCapture::LogCapture(std::string_view target)
    : logger_(log::target(target)),
      sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
  // Only the message text is kept, without time or level.
  sink_->set_pattern("%v");
  logger_->sinks().push_back(sink_);
  // Each capture starts with whole shares: the cases before it spent theirs.
  log::outside_records().clear();
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  // Removes just this capture's sink. The logger shares ownership of it and would otherwise go on
  // feeding it after the capture is gone.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->last_formatted();
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool RawReply::has_header(const std::string& name) const {
  std::string lower_head = head, lower_name = name + ":";
  for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front anchors the name to the start of a header line, so "Length" does not
  // match "Content-Length:". The status line comes first, so even the first header has a break
  // before it.
  return lower_head.find("\r\n" + lower_name) != std::string::npos;
}

RawReply raw_exchange(unsigned short port, const std::string& bytes,
                      std::chrono::milliseconds limit, bool half_close) {
  RawReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before taking everything
    sent += static_cast<std::size_t>(n);
  }
  // The peer sees the end of the input, while its reply can still be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string in;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait without end, so a spent limit has to leave the loop
    // here.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = in.find("\r\n\r\n");
  // Without a blank line end is npos, and everything received becomes the head.
  reply.head = in.substr(0, end);
  if (end != std::string::npos) reply.body = in.substr(end + 4);
  // In "HTTP/1.1 200" the code starts after 9 characters and takes 3, hence the least size of 12.
  if (in.rfind("HTTP/1.", 0) == 0 && in.size() >= 12) reply.status = std::stoi(in.substr(9, 3));
  return reply;
}

namespace {

int connect_loopback(unsigned short port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    // Binding before connecting fixes the source address; the port stays 0, so the system picks
    // one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until the peer closes, the limit runs out or done(in) holds.
template <class Done>
std::string read_until(int fd, std::chrono::milliseconds limit, bool* closed, Done&& done) {
  std::string in;
  if (closed) *closed = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!done(in)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Set on an orderly close and on a receive error such as a reset, but not when the limit
      // runs out.
      if (closed) *closed = true;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

}  // namespace

RawConnection::RawConnection(unsigned short port, const char* source)
    : fd_(connect_loopback(port, source)) {}
RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // The kernel has taken the bytes; whether the peer has read them is not known.
  return true;
}

std::string RawConnection::read_all(std::chrono::milliseconds limit) {
  if (fd_ < 0) return {};
  return read_until(fd_, limit, nullptr, [](const std::string&) { return false; });
}

bool RawConnection::closed_within(std::chrono::milliseconds limit) {
  // A connection that was never made counts as closed.
  if (fd_ < 0) return true;
  bool closed = false;
  std::string got = read_until(fd_, limit, &closed, [](const std::string&) { return false; });
  // Bytes that arrive before the close make the answer false.
  return closed && got.empty();
}

RawListener::RawListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the system choose, and getsockname reads the choice back into addr.
  // If a step fails, port_ stays 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

int RawListener::accept_within(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // With a negative fd_ poll ignores the entry and waits out the limit, so the result is -1 as
  // well.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  // The caller owns the returned descriptor and must close it; the destructor closes only the
  // listening socket.
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string RawListener::read_request(int fd, std::chrono::milliseconds limit) {
  // Checked again after each read. For "Content-Length: 20" it holds once 20 bytes follow the
  // blank line; without that header the blank line ends the request.
  return read_until(fd, limit, nullptr, [](const std::string& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = in.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("content-length:");
    // 15 is the length of "content-length:", and stoul skips the blank after it.
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    return in.size() >= end + 4 + length;
  });
}

std::string http_request(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& extra_headers) {
  // extra_headers is inserted as it is, so each header in it must bring its own line break.
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace zul::test
