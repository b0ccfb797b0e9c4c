/*
 * Holds peers' notices in arrival order behind one mutex and answers the pages' calls from them.
 * An arrival is appended before the limits are applied, and trimming takes a sender's oldest
 * entry, so the newest notice survives. Ids rise from 1 and are not reused, so a late dismissal
 * cannot hit a different notice.
 */
#include "src/shell/page_notices.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "src/core/command_bodies.h"

namespace zul::shell {

Json PageNotices::record(const Notice& n) {
  return Json{{"id", n.id},
              {"kind", n.notice.kind},
              {"source", n.notice.source},
              {"title", n.notice.title},
              {"body", n.notice.body},
              {"cut", n.notice.cut},
              {"at", n.at_ms}};
}

void PageNotices::drop_oldest_of(const std::string& source) {
  auto it = std::find_if(notices_.begin(), notices_.end(),
                         [&](const Notice& n) { return n.notice.source == source; });
  if (it != notices_.end()) notices_.erase(it);
}

Json PageNotices::keep(PeerNotice notice) {
  // Read before the lock, so with concurrent callers the times may not follow id order.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::lock_guard lock(mutex_);
  // Copied first because the next line moves notice away.
  const std::string source = notice.source;
  notices_.push_back({next_id_++, std::move(notice), now});
  std::map<std::string, std::size_t> held;
  for (const auto& n : notices_) ++held[n.notice.source];
  if (held[source] > kMaxPageNoticesPerSource) {
    drop_oldest_of(source);
    --held[source];
  }
  while (notices_.size() > kMaxPageNotices) {
    // The sender holding the most; of equals, the one whose oldest notice is oldest.
    std::string busiest;
    std::size_t most = 0;
    for (const auto& n : notices_) {
      // Strictly greater keeps the first sender met on a tie: with seven senders at 3 each, 21 in
      // all, the front notice goes and 20 remain.
      if (held[n.notice.source] > most) {
        most = held[n.notice.source];
        busiest = n.notice.source;
      }
    }
    drop_oldest_of(busiest);
    --held[busiest];
  }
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
    // The sign is checked before the unsigned read below, where -1 would become a huge id.
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
      return Reply::reject("通知：缺少有效的通知编号");
    }
    // dismiss() has released the mutex before emit runs, so an emit that reads the notices again
    // does not deadlock.
    auto n = id->get<std::uint64_t>();
    // Other pages drop it too; a second dismissal of the same notice is quiet.
    if (notices.dismiss(n) && emit) emit(kPageNoticeDismissedEvent, Json{{"id", n}});
    return Reply::resolve(nullptr);
  }
  if (op == kPageOpenExternalOp) {
    // A missing url is passed on as null; a refusal still resolves, with success false, instead of
    // rejecting.
    auto targets =
        external_targets(args.is_object() && args.contains("url") ? args["url"] : Json());
    if (!targets)
      return Reply::resolve(Json{{"success", false}, {"error", targets.error().message()}});
    return Reply::resolve(Json{{"success", true}, {"urls", *targets}});
  }
  return std::nullopt;
}

}  // namespace zul::shell
