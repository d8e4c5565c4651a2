#include "desktop_root/desktop_window_state.h"

#include "core/async.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"

#include <algorithm>

namespace quorvell {

std::optional<QRectF> DesktopWindowState::load(const PreferencesStore* prefs)
{
    if (prefs == nullptr) {
        return std::nullopt;
    }
    const std::optional<double> w = prefs->getDouble(kW);
    const std::optional<double> h = prefs->getDouble(kH);
    if (!w || !h) {
        return std::nullopt;
    }
    return QRectF(prefs->getDouble(kX).value_or(0), prefs->getDouble(kY).value_or(0), std::clamp(*w, kMinW, kMax),
        std::clamp(*h, kMinH, kMax));
}

QSizeF DesktopWindowState::sizeOr(const std::optional<QRectF>& frame)
{
    return frame ? frame->size() : QSizeF(1440, 920);
}

bool DesktopWindowState::isReachable(const QRectF& frame, const std::vector<QRectF>& screens)
{
    if (screens.empty()) {
        return true;
    }
    // The title strip must be grabbable.
    const QRectF strip(frame.left(), frame.top(), frame.width(), 40);
    return std::any_of(screens.begin(), screens.end(), [&](const QRectF& screen) {
        const QRectF overlap = strip.intersected(screen);
        return overlap.width() > 0 && overlap.height() > 0;
    });
}

void DesktopWindowState::save(PreferencesStore* prefs, const QRectF& frame)
{
    if (prefs == nullptr) {
        return;
    }
    prefs->setDouble(kW, frame.width());
    prefs->setDouble(kH, frame.height());
    prefs->setDouble(kX, frame.x());
    prefs->setDouble(kY, frame.y());
}

DesktopAbsence& DesktopAbsence::of(RuntimeContext& ctx)
{
    return ctx.slot<DesktopAbsence>();
}

DesktopAbsence::~DesktopAbsence() = default;

void DesktopAbsence::_setAwayDays(std::optional<int64_t> days)
{
    if (days != _awayDays) {
        _awayDays = days;
        Q_EMIT awayDaysChanged();
    }
}

void DesktopAbsence::start(RuntimeContext& ctx)
{
    PreferencesStore* prefs = ctx.preferences();
    const int64_t now = ctx.clock().nowMs();
    const int64_t seen = prefs ? prefs->getInt(kLastSeenKey).value_or(0) : 0;
    std::optional<int64_t> days;
    if (seen > 0 && seen < now) {
        const int64_t whole = (now - seen) / kDayMs;
        if (whole >= 7) {
            days = whole;
        }
    }
    _setAwayDays(days);
    if (prefs) {
        prefs->setInt(kLastSeenKey, now);
    }
    _stamp = std::make_unique<ControllerTimer>(ctx.scheduler());
    _stamp->startPeriodic(kStampPeriodMs, [&ctx] {
        if (PreferencesStore* p = ctx.preferences()) {
            p->setInt(kLastSeenKey, ctx.clock().nowMs());
        }
    });
}

void DesktopAbsence::dismiss()
{
    _setAwayDays(std::nullopt);
}

void DesktopAbsence::stop()
{
    _stamp.reset();
}

DesktopDeletedChats& DesktopDeletedChats::of(RuntimeContext& ctx)
{
    return ctx.slot<DesktopDeletedChats>();
}

QCoro::Task<void> DesktopDeletedChats::load(PreferencesStore* prefs, ReadLocal read, WriteLocal write)
{
    if (_loaded) {
        co_return;
    }
    _write = write;
    QPointer<DesktopDeletedChats> self(this);
    const std::optional<QString> stored = co_await read();
    if (!self) {
        co_return;
    }
    QMap<QString, int64_t> marks;
    if (stored) {
        const std::optional<Json> json = parseJsonObject(stored->toUtf8());
        if (json) {
            for (auto it = json->begin(); it != json->end(); ++it) {
                if (it.value().is_number_integer() && it.value().get<int64_t>() > 0 && !it.key().empty()) {
                    marks.insert(QString::fromStdString(it.key()), it.value().get<int64_t>());
                }
            }
        }
    }
    // Marks an older version kept in the plain preferences move in.
    bool migrated = false;
    if (prefs != nullptr) {
        for (const QString& key : prefs->keys()) {
            if (!key.startsWith(kLegacyPrefix)) {
                continue;
            }
            const QString id = key.mid(kLegacyPrefix.size());
            const int64_t at = prefs->getInt(key).value_or(0);
            if (!id.isEmpty() && at > 0) {
                marks[id] = std::max(marks.value(id), at);
            }
            prefs->remove(key);
            migrated = true;
        }
    }
    // Marks set while the stored ones were read stay.
    for (auto it = _deletedAtMs.constBegin(); it != _deletedAtMs.constEnd(); ++it) {
        marks[it.key()] = std::max(marks.value(it.key()), it.value());
    }
    _deletedAtMs = marks;
    _loaded = true;
    if (migrated) {
        _persist();
    }
}

void DesktopDeletedChats::_persist()
{
    if (!_write) {
        return;
    }
    Json json = Json::object();
    for (auto it = _deletedAtMs.constBegin(); it != _deletedAtMs.constEnd(); ++it) {
        json[it.key().toStdString()] = it.value();
    }
    // A failed write keeps the marks for this run.
    detach(_write(QString::fromStdString(json.dump())), nullptr, "desktop_deleted_chats_write");
}

void DesktopDeletedChats::remember(const QString& convoId, int64_t nowMs)
{
    const QString id = convoId.trimmed();
    if (id.isEmpty()) {
        return;
    }
    _deletedAtMs[id] = nowMs;
    _persist();
}

bool DesktopDeletedChats::isSuppressed(const QString& convoId, int64_t eventAtMs)
{
    const auto it = _deletedAtMs.constFind(convoId);
    if (it == _deletedAtMs.constEnd()) {
        return false;
    }
    if (it.value() >= eventAtMs) {
        return true;
    }
    _deletedAtMs.remove(convoId);
    _persist();
    return false;
}

} // namespace quorvell
