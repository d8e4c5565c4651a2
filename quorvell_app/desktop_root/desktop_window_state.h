#pragma once

#include "session/controller_timer.h"

#include <QMap>
#include <QObject>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

// The main window's saved frame, and whether a saved place can still be
// reached (its title strip on a connected screen) before moving the window
// back there.
struct DesktopWindowState {
    static inline const QString kW = QStringLiteral("desktop_window_w");
    static inline const QString kH = QStringLiteral("desktop_window_h");
    static inline const QString kX = QStringLiteral("desktop_window_x");
    static inline const QString kY = QStringLiteral("desktop_window_y");
    static constexpr double kMinW = 960;
    static constexpr double kMinH = 640;
    static constexpr double kMax = 12'000;

    static std::optional<QRectF> load(const PreferencesStore* prefs);
    static QSizeF sizeOr(const std::optional<QRectF>& frame);
    // `screens`: each connected display's available area.
    static bool isReachable(const QRectF& frame, const std::vector<QRectF>& screens);
    static void save(PreferencesStore* prefs, const QRectF& frame);
};

// Days since this computer last ran the program, shown above the chat list
// from a week on: past a week the server may have dropped messages for it.
class DesktopAbsence : public QObject {
    Q_OBJECT
public:
    static inline const QString kLastSeenKey = QStringLiteral("desktop_last_seen_at_ms_v1");
    static constexpr int64_t kStampPeriodMs = 300'000;
    static constexpr int64_t kDayMs = 86'400'000;

    static DesktopAbsence& of(RuntimeContext& ctx);
    ~DesktopAbsence() override;

    // Each boot: the days away (from a week on), then the time stamped now
    // and every 5 minutes.
    void start(RuntimeContext& ctx);
    void dismiss();
    void stop();
    std::optional<int64_t> awayDays() const { return _awayDays; }

Q_SIGNALS:
    void awayDaysChanged();

private:
    void _setAwayDays(std::optional<int64_t> days);

    std::unique_ptr<ControllerTimer> _stamp;
    std::optional<int64_t> _awayDays;
};

// When a conversation was deleted on this computer, so the chat list leaves
// it out until something newer arrives. The marks name conversations, so
// they live in the store's encrypted local values, never in the plain
// preferences (marks found there are moved in and removed).
class DesktopDeletedChats : public QObject {
    Q_OBJECT
public:
    static inline const QString kLocalValueKey = QStringLiteral("desktop_deleted_chats_v1");
    static inline const QString kLegacyPrefix = QStringLiteral("desktop_deleted_chat_at_ms_v1:");

    using ReadLocal = std::function<QCoro::Task<std::optional<QString>>()>;
    using WriteLocal = std::function<QCoro::Task<void>(QString)>;

    static DesktopDeletedChats& of(RuntimeContext& ctx);

    // Once per runtime (a failed read tries again next time).
    QCoro::Task<void> load(PreferencesStore* prefs, ReadLocal read, WriteLocal write);
    bool isLoaded() const { return _loaded; }
    void remember(const QString& convoId, int64_t nowMs);
    // Deleted at or after the event: hidden. An older mark is forgotten: the
    // conversation had activity since.
    bool isSuppressed(const QString& convoId, int64_t eventAtMs);
    const QMap<QString, int64_t>& marks() const { return _deletedAtMs; }

private:
    void _persist();

    QMap<QString, int64_t> _deletedAtMs;
    WriteLocal _write;
    bool _loaded = false;
};

} // namespace quorvell
