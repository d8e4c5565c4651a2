#pragma once

// Helpers shared by the two source files of AppSecurityManager.

#include "security/app_security_manager.h"

#include <stdexcept>

namespace quorvell::app_lock_detail {
inline QString slotOf(SecurityLockScope scope)
{
    return toText(scope);
}

inline const QString kDuress = QString::fromLatin1(AppSecurityManager::kSlotDuress);
inline const QString kAttempts = QString::fromLatin1(AppSecurityManager::kSlotAttempts);

inline const QString kUnreadableText = QStringLiteral("The saved credential cannot be read right now. Try again.");

// Thrown out of a task whose manager went away while it waited.
struct ManagerGone : std::runtime_error {
    ManagerGone()
        : std::runtime_error("AppSecurityManager went away")
    {
    }
};

} // namespace quorvell::app_lock_detail
