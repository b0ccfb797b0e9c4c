#include "src/shell/notifier.h"

#include <sys/auxv.h>

#include <cstdlib>
#include <filesystem>

#include <pthread.h>

#include <libnotify/notify.h>

#include "config/app_config.h"
#include "src/core/log.h"
#include "src/core/record_limiter.h"

namespace zul::shell {
namespace {

auto logger() {
  return log::target("zul_client_lib::notification");
}

// Whether the server renders markup in the body; asked once. When it cannot be asked, the body
// is escaped all the same: a literal "&amp;" is better than a peer's markup rendered.
bool server_renders_markup() {
  static const bool markup = [] {
    bool found = true;
    if (GList* caps = notify_get_server_caps()) {
      found = false;
      for (GList* c = caps; c; c = c->next) {
        if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") found = true;
      }
      g_list_free_full(caps, g_free);
    }
    return found;
  }();
  return markup;
}

// libnotify itself: only ever called on the notification thread.
Status show_with_libnotify(const std::string& title, const std::string& body) {
  static const bool initialised = notify_init(std::string(config::kProductName).c_str());
  if (!initialised) return fail("通知服务不可用");
  // The summary is plain text by the notification protocol; the body may be taken as markup.
  std::string shown_body = server_renders_markup() ? plain_notification_text(body) : body;
  NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
  if (!n) return fail("通知服务不可用");
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  std::string error = "通知服务不可用";
  if (err) {
    error = err->message;
    g_error_free(err);
  }
  g_object_unref(n);
  if (shown) return {};
  return fail(error);
}

}  // namespace

NotificationQueue::NotificationQueue(Show show, std::size_t max_pending)
    : show_(std::move(show)), max_pending_(max_pending), thread_([this] { run(); }) {}

NotificationQueue::~NotificationQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool NotificationQueue::post(std::string title, std::string body, Unshown unshown) {
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= max_pending_) {
      ++dropped_;
      if (!dropping_) {
        log::outside_record(logger(), spdlog::level::warn, "通知队列已满", "通知队列",
                            "通知过多，已丢弃超出的通知（最多排队 {} 条）", max_pending_);
      }
      dropping_ = true;
      return false;
    }
    dropping_ = false;
    pending_.push_back({std::move(title), std::move(body), std::move(unshown)});
  }
  cv_.notify_all();
  return true;
}

void NotificationQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_.empty() && !busy_; });
}

std::size_t NotificationQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NotificationQueue::run() {
  pthread_setname_np(pthread_self(), "notifications");
  bool failing = false;  // the last show failed and was logged
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    Item item = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    Status shown = show_(item.title, item.body);
    // One line per run of failures (no daemon answers a whole flood).
    if (!shown && !failing) logger()->info("一条通知未能显示：{}", shown.error().message());
    failing = !shown;
    if (!shown && item.unshown) item.unshown(item.title, item.body);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

Status show_desktop_notification(const std::string& title, const std::string& body,
                                 NotificationQueue::Unshown unshown) {
  // Never destroyed: the thread may sit in a D-Bus call when the process ends.
  static auto* queue = new NotificationQueue(show_with_libnotify);
  queue->post(title, body, std::move(unshown));
  return {};
}

std::optional<std::string> secure_session_bus_gap(
    bool secure, const char* runtime_dir, const std::function<bool(const std::string&)>& exists) {
  if (!secure) return std::nullopt;
  if (!runtime_dir || *runtime_dir == '\0') {
    return std::string(
        "以文件权能运行时只在 $XDG_RUNTIME_DIR/bus 查找会话总线，但 XDG_RUNTIME_DIR 未设置："
        "托盘与系统通知不可用，拍一拍与私信显示在窗口中");
  }
  std::string bus = std::string(runtime_dir) + "/bus";
  if (exists(bus)) return std::nullopt;
  return fmt::format(
      "以文件权能运行时只在 {} 查找会话总线，该处没有会话总线：托盘与系统通知不可用，"
      "拍一拍与私信显示在窗口中",
      bus);
}

void note_secure_session_bus() {
  auto line = secure_session_bus_gap(getauxval(AT_SECURE) != 0, std::getenv("XDG_RUNTIME_DIR"),
                                     [](const std::string& path) {
                                       std::error_code ec;
                                       return std::filesystem::exists(path, ec);
                                     });
  if (line) logger()->warn("{}", *line);
}

std::string plain_notification_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace zul::shell
