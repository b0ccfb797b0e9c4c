// What the pages are given beyond the command table: peers' nudges and private messages that
// the desktop could not show (no notification server, or one that refused), in the browser
// transport and in the window alike, and, in the browser transport, the opening of web
// addresses in the page's own browser. The notices are kept in memory only, the newest
// kMaxPageNotices, until a page dismisses them, so a page that connects later still sees what
// arrived before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/command_table.h"
#include "src/core/app_handle.h"

namespace zul::shell {

inline constexpr std::size_t kMaxPageNotices = 20;
// Kept per sender address: a flood from one peer replaces its own older notices only.
inline constexpr std::size_t kMaxPageNoticesPerSource = 3;

// Events: a new notice {"id","kind","source","title","body","cut","at"}, and {"id"} of one a
// page dismissed.
inline constexpr std::string_view kPageNoticeEvent = "page-notice";
inline constexpr std::string_view kPageNoticeDismissedEvent = "page-notice-dismissed";

// Bridge operations of the browser page: the kept notices (a list of the event's records,
// oldest first); dismissing one {"id"}; the addresses open_external would open {"url"}, which
// the page then opens itself, replied as {"success", "urls"} or {"success": false, "error"}.
inline constexpr std::string_view kPageNoticesOp = "page|notices";
inline constexpr std::string_view kPageDismissNoticeOp = "page|dismiss-notice";
inline constexpr std::string_view kPageOpenExternalOp = "page|open-external";

class PageNotices {
 public:
  // Keeps one notice and returns its record. Beyond kMaxPageNoticesPerSource from its sender,
  // that sender's oldest goes; beyond kMaxPageNotices, the oldest of the sender that holds
  // the most, so that one peer's burst never pushes out another's message.
  Json keep(PeerNotice notice);
  Json list() const;
  // False when no notice has that id (already dismissed, or dropped).
  bool dismiss(std::uint64_t id);

 private:
  struct Notice {
    std::uint64_t id;
    PeerNotice notice;
    std::int64_t at_ms;
  };
  void drop_oldest_of(const std::string& source);  // requires mutex_
  static Json record(const Notice& n);

  mutable std::mutex mutex_;  // guards everything below
  std::deque<Notice> notices_;
  std::uint64_t next_id_ = 1;
};

using EmitToPages = std::function<void(std::string_view event, const Json& payload)>;

// Carries out one of the operations above; nullopt for any other name.
std::optional<Reply> page_operation(std::string_view op, const Json& args, PageNotices& notices,
                                    const EmitToPages& emit);

}  // namespace zul::shell
