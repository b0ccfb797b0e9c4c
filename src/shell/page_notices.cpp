#include "src/shell/page_notices.h"

#include <chrono>

#include "src/core/command_bodies.h"

namespace zul::shell {

Json PageNotices::record(const Notice& n) {
  return Json{{"id", n.id}, {"title", n.title}, {"body", n.body}, {"at", n.at_ms}};
}

Json PageNotices::keep(std::string title, std::string body) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::lock_guard lock(mutex_);
  notices_.push_back({next_id_++, std::move(title), std::move(body), now});
  while (notices_.size() > kMaxPageNotices) notices_.pop_front();
  return record(notices_.back());
}

Json PageNotices::list() const {
  Json out = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& n : notices_) out.push_back(record(n));
  return out;
}

bool PageNotices::dismiss(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(notices_, [id](const Notice& n) { return n.id == id; }) > 0;
}

std::optional<Reply> page_operation(std::string_view op, const Json& args, PageNotices& notices,
                                    const EmitToPages& emit) {
  if (op == kPageNoticesOp) return Reply::resolve(notices.list());
  if (op == kPageDismissNoticeOp) {
    const Json* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
      return Reply::reject("通知：缺少有效的通知编号");
    }
    auto n = id->get<std::uint64_t>();
    // Other pages drop it too; a second dismissal of the same notice is quiet.
    if (notices.dismiss(n) && emit) emit(kPageNoticeDismissedEvent, Json{{"id", n}});
    return Reply::resolve(nullptr);
  }
  if (op == kPageOpenExternalOp) {
    auto targets =
        external_targets(args.is_object() && args.contains("url") ? args["url"] : Json());
    if (!targets)
      return Reply::resolve(Json{{"success", false}, {"error", targets.error().message()}});
    return Reply::resolve(Json{{"success", true}, {"urls", *targets}});
  }
  return std::nullopt;
}

}  // namespace zul::shell
