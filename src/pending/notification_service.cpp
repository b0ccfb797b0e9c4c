/*
 * Refuses to start the notification service, with a fixed error text.
 */
#include "src/http_server.h"

namespace zul {

Status start_notification_service(const AppHandlePtr&, const AppState&) {
  return fail("本地通知服务：功能尚未就绪");
}

}  // namespace zul
