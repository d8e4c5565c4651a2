#include "diagnostics/notif_tap_trail.h"

#include "core/preferences_store.h"
#include "core/runtime_context.h"

namespace quorvell {

QString NotifTapTrail::entryFor(int64_t nowMs, const QString& conversationId)
{
    QString id = conversationId;
    id.remove(QLatin1Char('-'));
    return QString::number(nowMs) + QStringLiteral("|emit_buffered|") + id.left(8);
}

QCoro::Task<void> NotifTapTrail::add(RuntimeContext& ctx, QString conversationId)
{
    try {
        PreferencesStore* prefs = ctx.preferences();
        if (prefs == nullptr) {
            co_return;
        }
        const QString key = QString::fromLatin1(kPreferenceKey);
        QStringList trail = prefs->getStringList(key).value_or(QStringList());
        trail << entryFor(ctx.clock().nowMs(), conversationId);
        while (trail.size() > kMaxEntries) {
            trail.removeFirst();
        }
        prefs->setStringList(key, trail);
    } catch (...) {
        // Diagnostics only: a failure leaves the trail as it was.
    }
    co_return;
}

} // namespace quorvell
