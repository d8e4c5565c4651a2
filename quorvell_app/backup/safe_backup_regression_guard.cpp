#include "backup/safe_backup_regression_guard.h"

#include "core/json.h"

namespace quorvell {

std::optional<int64_t> SafeBackupRegressionGuard::eventsInSnapshot(const Json* snapshot)
{
    if (snapshot == nullptr) {
        return std::nullopt;
    }
    const Json* events = json::member(*snapshot, "events");
    if (events == nullptr || !events->is_array()) {
        return std::nullopt;
    }
    return static_cast<int64_t>(events->size());
}

std::optional<QString> SafeBackupRegressionGuard::refusalReason(int64_t currentEvents, int64_t lastBackupEvents)
{
    if (lastBackupEvents < 1 || currentEvents >= lastBackupEvents
        || (currentEvents > 0 && static_cast<double>(currentEvents) >= static_cast<double>(lastBackupEvents) / 2.0)) {
        return std::nullopt;
    }
    return QStringLiteral("Skipped: this device now holds %1 messages but the last backup held %2. Refusing to "
                          "overwrite it automatically.")
        .arg(currentEvents)
        .arg(lastBackupEvents);
}

std::optional<QString> SafeBackupRegressionGuard::firstOverwriteRefusal(
    int64_t localEvents, bool serverOpenedWithCurrentPassword, std::optional<int64_t> serverEvents, bool serverHasCopy)
{
    if (!serverHasCopy) {
        return std::nullopt;
    }
    if (!serverOpenedWithCurrentPassword) {
        return QStringLiteral("Автокопия не сохранена: на сервере уже есть копия, сделанная с другим паролем. Чтобы не "
                              "потерять её, автокопия её не затирает. Если она больше не нужна, сохраните копию "
                              "вручную.");
    }
    const int64_t b = serverEvents.value_or(0);
    if (b > 0 && localEvents < b
        && (localEvents < 1 || static_cast<double>(localEvents) < static_cast<double>(b) / 2.0)) {
        return QStringLiteral("Автокопия не сохранена: в копии на сервере %1 сообщений, а на этом устройстве %2. Чтобы "
                              "не потерять историю, автокопия её не затирает. Восстановите копию или сохраните "
                              "вручную.")
            .arg(b)
            .arg(localEvents);
    }
    return std::nullopt;
}

} // namespace quorvell
