/*
 * Decides in a fixed order: a set exit flag wins over both settings, and the notification setting
 * counts only with the tray on.
 */
#include "src/shell/close_behavior.h"

namespace zul::shell {

CloseAction decide_close(bool exit_flag, const SettingsStore& settings) {
  if (exit_flag) return CloseAction::Close;
  if (!close_to_tray_enabled(settings)) return CloseAction::Exit;
  return tray_notification_enabled(settings) ? CloseAction::HideToTray
                                             : CloseAction::HideToTraySilent;
}

}  // namespace zul::shell
