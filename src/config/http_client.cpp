/*
 * Runs one blocking HTTP transfer per call through libcurl and reports it as an Exchange. The
 * callbacks collect the body and track the response head in a Transfer that lives on the stack of
 * perform, so calls share nothing but the one-time library initialisation. When a transfer fails,
 * the tracked head decides whether sending or reading is reported as failed, and render turns
 * curl's code into flags and text. An HTTP error status is not a failure here: callers must check
 * the status themselves.
 */
#include "src/config/http_client.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace zul::http {
namespace {

// Collects what the callbacks learn during one transfer; perform reads it once curl has returned.
struct Transfer {
  std::string body;
  // The default of 0 would refuse a body of even one byte, so perform sets the limit before the
  // transfer starts.
  std::size_t max_body = 0;
  bool too_large = false;
  long last_status = 0;
  bool head_done = false;  // a final (non-1xx) response head has been read
};

// curl may call this many times, with size * n bytes each time and no terminating NUL.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The limit is inclusive and is tested before appending. With max_body 10 and 8 bytes held, a
  // chunk of 2 fits, while a chunk of 3 is refused and none of it is stored.
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    // Returning fewer bytes than were delivered makes curl abort with a write error. The flag set
    // above lets render name the real cause.
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// curl passes one header line per call, line ending included. Returning the full length tells it
// to go on.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // A status line starts a new head and replaces the previous status. In "HTTP/1.1 200 OK" the
  // first space is at index 8, so parsing starts at index 9 and stops after 200. A line without a
  // space counts as status 0.
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    t->last_status =
        sp == std::string_view::npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a head. After an interim one such as 100 Continue the flag stays false,
    // so a break at that point still counts as a failed send.
    if (t->last_status >= 200) t->head_done = true;
  }
  return len;
}

void global_init() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the initialisation has finished, so no
  // transfer starts on a half-initialised library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Groups curl's certificate, cipher and handshake codes, so that render can give them one common
// wording.
bool is_tls(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// Builds the text as kind, then detail. The detail is curl's message for this transfer if it wrote
// one, else its generic text for the code. With OS error 111 on Linux it ends in ": Connection
// refused (os error 111)".
TransportError render(CURLcode rc, const char* errbuf, bool too_large, long os_errno) {
  TransportError e;
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  // The system's own words ("Connection refused") name what went wrong below the transfer.
  if (os_errno != 0) {
    detail += ": " + std::string(std::strerror(static_cast<int>(os_errno))) + " (os error " +
              std::to_string(os_errno) + ")";
  }
  // Tested before the code is examined, because curl reports the deliberate abort in on_body as a
  // plain write error. Both flags keep their initial values here.
  if (too_large) {
    e.text = "response body too large";
    return e;
  }
  // A connection attempt that runs out of time also arrives as CURLE_OPERATION_TIMEDOUT, so it
  // sets timeout and not connect.
  e.timeout = rc == CURLE_OPERATION_TIMEDOUT;
  e.connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
              rc == CURLE_COULDNT_RESOLVE_PROXY;
  std::string kind;
  // Name resolution failures also set connect above, but get their own wording, so they are tested
  // before the general connection case.
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    kind = "dns error: failed to lookup address information";
  } else if (rc == CURLE_COULDNT_CONNECT) {
    kind = "error trying to connect";
  } else if (is_tls(rc)) {
    kind = "tls handshake error";
  } else if (e.timeout) {
    kind = "operation timed out";
  } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    kind = "builder error: invalid URL";
  } else {
    kind = "request error";
  }
  e.text = kind + ": " + detail;
  return e;
}

}  // namespace

// Setup failures, such as no curl handle or no memory for a header, are reported as SendFailed
// before anything goes over the network.
Exchange perform(const ClientSettings& settings, Method method, const std::string& url,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::optional<std::string>& body) {
  global_init();
  Exchange ex;
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) {
    ex.outcome = Exchange::Outcome::SendFailed;
    ex.error.client = true;
    ex.error.text = "request error: cannot create a transfer";
    return ex;
  }
  CURL* c = curl.get();
  Transfer t;
  t.max_body = settings.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListFree> list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    // The append returns the head of the list, or null on failure with the old list intact, which
    // the unique_ptr then still owns and frees. After the first header, next is the pointer
    // already owned, so ownership must be released before the reset; otherwise the reset would
    // free the list it has just taken over.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) {
      ex.outcome = Exchange::Outcome::SendFailed;
      ex.error.text = "request error: out of memory";
      return ex;
    }
    (void)list.release();
    list.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Any other scheme, such as file, fails with CURLE_UNSUPPORTED_PROTOCOL, which render words as
  // an invalid URL.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // This limit covers the whole transfer, connecting included, so the connect timeout below
  // matters only when it is shorter. In curl a total of 0 means no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // curl keeps only the pointer to this list, so it must stay alive while the transfer runs.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  switch (method) {
    case Method::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      break;
    case Method::Put:
      // This replaces only the method word; the POSTFIELDS options below are what make curl send a
      // body.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }
  if (body) {
    // curl does not copy these bytes, so the caller's body must outlive the transfer. The explicit
    // size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method != Method::Get) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Falls back to the status parsed by on_header when curl reports none; 0 means that neither saw
  // one.
  ex.status = status ? status : t.last_status;
  if (rc != CURLE_OK) {
    // A body over the limit arrives after its head and so ends as ReadFailed. The status stays set
    // on failure, but the partial body is not handed over.
    ex.outcome = t.head_done ? Exchange::Outcome::ReadFailed : Exchange::Outcome::SendFailed;
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    ex.error = render(rc, errbuf, t.too_large, os_errno);
    return ex;
  }
  ex.body = std::move(t.body);
  return ex;
}

// Gives code and phrase, such as "404 Not Found". A code absent from the table, such as 299,
// becomes "299 <unknown status code>", so the number is kept either way.
std::string status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {{100, "Continue"},
                                                          {101, "Switching Protocols"},
                                                          {102, "Processing"},
                                                          {200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {203, "Non Authoritative Information"},
                                                          {204, "No Content"},
                                                          {205, "Reset Content"},
                                                          {206, "Partial Content"},
                                                          {207, "Multi-Status"},
                                                          {208, "Already Reported"},
                                                          {226, "IM Used"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {305, "Use Proxy"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  for (auto [c, phrase] : kPhrases) {
    if (c == code) return std::to_string(code) + " " + phrase;
  }
  return std::to_string(code) + " <unknown status code>";
}

}  // namespace zul::http
