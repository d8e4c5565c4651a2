#include "desktop_root/desktop_root_controller.h"

namespace quorvell {

DesktopRootController::~DesktopRootController() = default;

} // namespace quorvell
