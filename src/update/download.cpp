/*
 * Takes one package from offer to checked file on disk. run_download obtains the offer under the
 * update lock, fetches with no lock held, then locks again to record the result. fetch_package
 * runs a libcurl transfer whose callbacks share one Transfer: on_header collects the head of the
 * final response, the first on_body call uses it to name and create the file, and later calls
 * append. The file is then flushed, closed, sealed and verified against a signature fetched by a
 * second request. publisher_key supplies the key for that check.
 */
#include "src/update/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "config/update_publisher_key.h"
#include "platform/paths.h"
#include "src/config/json_text.h"
#include "src/core/app_state.h"
#include "src/update/naming.h"
#include "src/update/update.h"

namespace zul {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

constexpr const char* kHttpsOnly = "更新下载：下载地址必须使用 HTTPS";
constexpr const char* kCannotRequest = "更新下载：无法发起下载安装包请求";
constexpr const char* kReadFailed = "更新下载：读取下载内容失败";
constexpr const char* kTooLarge = "更新下载：安装包超过大小上限";
constexpr const char* kBadSignature = "更新下载：安装包签名无效";
constexpr std::size_t kMaxSignatureBody = 4096;

// libcurl's global set-up must come before the transfers and must not race with itself, so
// parallel downloads share one call through the flag. fetch_signature makes no call of its own and
// relies on fetch_package having done so.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL's scheme in lower case, or nullopt when the text is no URL.
std::optional<std::string> url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // CURLU_NON_SUPPORT_SCHEME also accepts schemes libcurl has no handler for, so such an address
  // reaches the caller's HTTPS comparison and gets that text. An address without a scheme, such as
  // "host/a.run", gives nullopt instead.
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string s = json_text::ascii_lower(scheme);
  // Strings from curl_url_get belong to the caller and need curl_free, so the value is copied
  // first.
  curl_free(scheme);
  return s;
}

// The download address with ".sig" added to its path (query and fragment kept apart).
std::optional<std::string> signature_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return std::nullopt;
  std::string sig_path = std::string(path) + ".sig";
  curl_free(path);
  if (curl_url_set(u.get(), CURLUPART_PATH, sig_path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s = out;
  curl_free(out);
  return s;
}

// The settings both requests share: HTTPS only, redirects too and at most five, TLS verified
// against the system's roots or ZUL_CA_FILE, no compression, no headers of our own.
void https_only(CURL* c, const std::string& url, const DownloadOptions& options, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An unset or empty variable keeps libcurl's default roots. With a file named, the certificate
  // directory is cleared too, or its roots would be accepted beside the file's.
  if (const char* ca = std::getenv("ZUL_CA_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // libcurl keeps this pointer, so the buffer must hold CURL_ERROR_SIZE bytes and live as long as
  // the transfer.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

// One package transfer: the head of the final response, and the body streamed into the file.
struct Transfer {
  const AppHandlePtr* app = nullptr;
  const UpdateInfo* target = nullptr;
  const DownloadOptions* options = nullptr;
  std::filesystem::path folder;
  CURL* curl = nullptr;

  // Head of the response being read (reset at each status line).
  long status = 0;
  bool location = false;
  bool head_done = false;
  PackageHeaders headers;

  bool started = false;
  std::optional<platform::Fd> dir;
  std::optional<platform::Fd> file;
  bool created = false;  // the file exists in the folder under `name`
  std::string name;
  // Zero stands for a length the server did not declare.
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::optional<std::string> error;

  std::filesystem::path path() const { return folder / name; }

  // Status check, naming, folder and file, once the head is complete.
  bool begin() {
    // Set before anything can fail, so that begin() runs once per transfer whatever its result.
    started = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400 && code <= 599) return stop("更新下载：下载安装包请求失败");
    name = installer_file_name(*target, headers);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An undeclared length is reported as -1 and becomes 0, which switches off both the progress
    // events and the final length comparison.
    total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    if (total > options->max_size) return stop(kTooLarge);
    dir = platform::open_private_dir(folder);
    if (!dir) {
      dir.reset();
      return stop("更新下载：无法创建更新目录 " + path_text(folder));
    }
    file = platform::create_private_file(*dir, name);
    if (!file) {
      file.reset();
      return stop("更新下载：无法创建安装包文件 " + path_text(path()));
    }
    // Set only once creation has succeeded, so Discard cannot remove a file this transfer did not
    // make.
    created = true;
    return true;
  }
  bool stop(std::string text) {
    error = std::move(text);
    return false;
  }
  void emit(int percent) const {
    // The result is dropped on purpose: a progress event that cannot be delivered does not end the
    // download.
    if (*app) (void)(*app)->emit("update-download-progress", Json(percent));
  }
};

std::string_view trim_line(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // Each response in a redirect chain begins with a status line. Clearing the fields here keeps a
  // redirect's content type or file name from being used to name the package.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // "HTTP/1.1 200 OK" gives 200: the number is read from just after the first blank and ends at
    // the next non-digit.
    t->status = sp == std::string_view::npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
    t->location = false;
    t->headers = {};
  } else if (line == "\r\n" || line == "\n") {
    // A 302 with a Location is about to be followed, so its blank line does not complete the head;
    // neither does that of an interim 1xx. A 200, or a 3xx without Location, does. fetch_package
    // later uses head_done to tell a failed request from a failed read.
    const bool redirect = t->status >= 300 && t->status < 400 && t->location;
    if (t->status >= 200 && !redirect) t->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string field = json_text::ascii_lower(line.substr(0, colon));
    const std::string value(trim_line(line.substr(colon + 1)));
    if (field == "location") t->location = true;
    // The first of several equal fields wins, here and for the disposition.
    if (field == "content-type" && !t->headers.content_type) t->headers.content_type = value;
    if (field == "content-disposition" && !t->headers.content_disposition) {
      t->headers.content_disposition = value;
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Returning 0 for a non-empty chunk makes libcurl abort with a write error; the text left by
  // stop() is what the user gets to see.
  if (!t->started && !t->begin()) return 0;
  t->received += len;
  // Counted before the write, so the file never grows past max_size, even when no length was
  // declared or the declared one was too small.
  if (t->received > t->options->max_size) {
    t->stop(kTooLarge);
    return 0;
  }
  if (!platform::write_all(*t->file, std::string_view(data, len))) {
    t->stop("更新下载：写入安装包文件失败 " + path_text(t->path()));
    return 0;
  }
  // 100 means checked: it comes only once the signature verifies.
  if (t->total != 0) t->emit(std::min(progress_percent(t->received, t->total), 99));
  return len;
}

std::size_t on_signature(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  // A larger reply aborts the transfer, which bounds the memory a server can make this request
  // use.
  if (body->size() + len > kMaxSignatureBody) return 0;
  body->append(data, len);
  return len;
}

// The detached signature, or nullopt when it cannot be fetched.
std::optional<std::string> fetch_signature(const std::string& url, const DownloadOptions& options) {
  auto sig_url = signature_url(url);
  if (!sig_url) return std::nullopt;
  Easy curl(curl_easy_init());
  if (!curl) return std::nullopt;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  https_only(curl.get(), *sig_url, options, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_signature);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long code = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
  // The signature is exactly 64 raw bytes. A text encoding of it, or one with a trailing newline,
  // is turned down here.
  if (code < 200 || code > 299 || body.size() != 64) return std::nullopt;
  return body;
}

// Steps 3 to 12 of one download: the package on disk, checked, or the reply's error text.
struct Fetched {
  std::filesystem::path path;
  std::string signature;
  std::optional<platform::Fd> dir;
  std::string name;
};

Result<Fetched> fetch_package(const AppHandlePtr& app, const UpdateInfo& target,
                              const DownloadOptions& options) {
  // The key, the scheme and the folder are settled before any request is sent, so a bad
  // configuration costs no download and leaves no file.
  auto key = publisher_key();
  if (!key) return fail(key.error().context("更新下载：" + key.error().message()));
  auto scheme = url_scheme(target.download_url);
  if (!scheme) return fail(kCannotRequest);
  if (*scheme != "https") return fail(kHttpsOnly);
  auto folder = options.folder ? options.folder : default_update_folder(options.user_home);
  // Without XDG_CACHE_HOME and HOME no folder can be named: the text names where it is looked for.
  if (!folder) return fail("更新下载：无法创建更新目录 $XDG_CACHE_HOME/quorvane/zul-updates");

  curl_init_once();
  Easy curl(curl_easy_init());
  if (!curl) return fail("更新下载：无法创建下载客户端");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.app = &app;
  t.target = &target;
  t.options = &options;
  t.folder = *folder;
  t.curl = curl.get();
  https_only(curl.get(), target.download_url, options, errbuf);
  // libcurl itself refuses a declared length above the limit; the count in on_body covers bodies
  // whose length is not declared.
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_size));
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  // Once the file exists, every way out but success removes it: a server that sends an endless
  // or a short body must not be able to leave packages piling up in the folder.
  struct Discard {
    Transfer& t;
    bool keep = false;
    ~Discard() {
      if (keep || !t.created) return;
      t.file.reset();
      platform::remove_private_file(*t.dir, t.name);
    }
  } discard{t};
  const CURLcode rc = curl_easy_perform(curl.get());
  // Looked at before rc, because an abort from on_body shows up there only as a general write
  // error.
  if (t.error) return fail(*t.error);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return fail(kHttpsOnly);  // a redirect away from HTTPS
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(kTooLarge);
  if (rc != CURLE_OK) return fail(t.head_done ? kReadFailed : kCannotRequest);
  // With an empty body on_body may never have started the transfer. Running begin() here still
  // reports an error status and ensures that there is a file to flush.
  if (!t.started && !t.begin()) return fail(*t.error);
  // Catches a short body: 900 bytes received of 1000 declared is a failed read. An undeclared
  // length cannot be compared.
  if (t.total != 0 && t.received != t.total) return fail(kReadFailed);
  if (!platform::flush_file(*t.file)) {
    return fail("更新下载：刷新安装包文件失败 " + path_text(t.path()));
  }
  t.file.reset();

  // What was written is read back through the folder, sealed, and checked as the launch will;
  // only a checked file is complete for the page.
  auto signature = fetch_signature(target.download_url, options);
  auto sealed = platform::seal_package_at(*t.dir, t.name, options.max_size);
  // A signature that could not be fetched, a file that could not be sealed and a failed
  // verification all end in the same text, and Discard removes the file.
  if (!signature || !sealed.package ||
      !platform::verify_package(*sealed.package, *key, *signature)) {
    return fail(kBadSignature);
  }
  t.emit(100);
  // Must be set before t.dir is moved out below, since Discard would otherwise use the emptied
  // handle to delete the finished package.
  discard.keep = true;
  return Fetched{t.path(), std::move(*signature), std::move(t.dir), t.name};
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return json_text::utf8_lossy(path.string());
}

std::optional<std::filesystem::path> default_update_folder(platform::HomeLookup user_home) {
  auto cache = platform::cache_dir(user_home);
  if (!cache) return std::nullopt;
  return *cache / "quorvane" / "zul-updates";
}

std::size_t remove_stale_packages(const std::filesystem::path& folder) {
  std::error_code ec;
  // Only the private folder itself: a link or another user's folder in its place is not opened.
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::is_directory(status)) return 0;
  auto dir = platform::open_private_dir(folder);
  if (!dir) return 0;
  std::vector<std::string> names;
  // Names are gathered first and removed afterwards, so the folder does not change while it is
  // being listed. Subfolders and special files are left alone.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto type = entry.symlink_status(ec).type();
    if (type == std::filesystem::file_type::regular ||
        type == std::filesystem::file_type::symlink) {
      names.push_back(entry.path().filename().string());
    }
  }
  for (const auto& name : names) platform::remove_private_file(*dir, name);
  return names.size();
}

Result<platform::PublicKey> publisher_key() {
  // Once the variable is set, a file that cannot be read or parsed is an error; there is no
  // falling back to the compiled-in key, which would hide a wrong setting.
  if (const char* file = std::getenv("ZUL_UPDATE_PUBLISHER_KEY_FILE")) {
    auto text = platform::read_trusted_key_file(file);
    if (!text) return fail("无法读取更新发布者公钥 " + path_text(file));
    auto key = platform::parse_public_key(*text);
    if (!key) return fail("更新发布者公钥格式无效 " + path_text(file));
    return *key;
  }
  auto key = platform::parse_public_key(config::kUpdatePublisherKey);
  if (!key) return fail("更新发布者公钥格式无效");
  return *key;
}

CommandResult run_download(const AppHandlePtr& app, AppState& state,
                           const DownloadOptions& options) {
  // The target is a copy taken under the lock. The slow transfer then runs unlocked, so other
  // users of the update state are not held up by it.
  auto target = state.update_state->with([](UpdateState& s) { return begin_download(s); });
  if (!target) return CommandResult::failure(target.error().message());
  auto fetched = fetch_package(app, *target, options);
  if (!fetched) {
    // A failed fetch must be reported too, with no path and no signature, so that the attempt
    // begun above is closed.
    state.update_state->with(
        [&](UpdateState& s) { finish_download(s, *target, std::nullopt, std::nullopt); });
    return CommandResult::failure(fetched.error().message());
  }
  const bool recorded = state.update_state->with([&](UpdateState& s) {
    return finish_download(s, *target, fetched->path, fetched->signature);
  });
  // The offer changed during the transfer, so nothing refers to the new file. It is removed
  // through the folder handle that fetch_package kept open for this case.
  if (!recorded) {
    platform::remove_private_file(*fetched->dir, fetched->name);
    return CommandResult::failure("更新信息已变化，请重新下载最新版本");
  }
  return CommandResult::ok();
}

}  // namespace zul
