// One HTTP exchange over libcurl for the configuration-server and service-centre clients. It tells
// a failure before the response head (connecting, resolving, TLS, time-out, unusable URL) from a
// failure while reading the body, and renders each failure as a text naming its kind, on which
// the callers' classifiers work.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zul::http {

struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds total_timeout{10000};
  std::chrono::milliseconds connect_timeout{10000};
  // Replies larger than this are refused while reading (replies here are small JSON documents).
  std::size_t max_body = 16u << 20;
};

enum class Method { Get, Post, Put };

struct TransportError {
  bool timeout = false;
  bool connect = false;  // the failure arose while resolving or connecting
  std::string text;      // the kind of failure and the underlying message
  bool client = false;   // no transfer could be made at all: nothing was sent
};

struct Exchange {
  enum class Outcome { Ok, SendFailed, ReadFailed } outcome = Outcome::Ok;
  long status = 0;
  std::string body;
  TransportError error;
};

// Headers in the order given. A body is sent as given (the caller sets its Content-Type).
Exchange perform(const ClientSettings& settings, Method method, const std::string& url,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::optional<std::string>& body);

// "404 Not Found"; an unregistered code gives "{code} <unknown status code>".
std::string status_text(long code);

}  // namespace zul::http
