#pragma once

// Keeps a link preview ready for the first link of a message being typed:
// loads it once the link has stood still for 400 ms, remembers the last 24
// previews so a link typed again shows at once, and lets the user dismiss
// the preview of a link. A value plus a `changed` signal.

#include "core/lifetime.h"
#include "core/scheduler.h"
#include "models/link_preview_v1.h"

#include <QObject>
#include <QSet>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <list>
#include <optional>
#include <utility>

namespace quorvell {

class DiagLog;

class OutgoingLinkPreviewDraft : public QObject {
    Q_OBJECT
public:
    using Loader = std::function<QCoro::Task<std::optional<LinkPreviewV1>>(QUrl)>;
    static constexpr int64_t kDebounceMs = 400;
    static constexpr size_t kRememberedMax = 24;

    OutgoingLinkPreviewDraft(Scheduler& scheduler, Loader loader, DiagLog* log = nullptr, QObject* parent = nullptr);
    ~OutgoingLinkPreviewDraft() override;

    void update(const QString& text);
    std::optional<LinkPreviewV1> preview() const;
    bool loading() const { return _loading; }
    std::optional<LinkPreviewV1> takeFor(const QString& text) const;
    void dismiss();
    void reset();
    void dispose();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> _load(QUrl target, uint64_t generation);
    void _remember(const LinkPreviewV1& preview);
    std::optional<LinkPreviewV1> _remembered(const QString& link) const;
    void _cancelTimer();

    Scheduler& _scheduler;
    Loader _loader;
    DiagLog* _log;
    std::list<std::pair<QString, LinkPreviewV1>> _rememberedPreviews; // oldest first
    QSet<QString> _dismissed;
    std::optional<QUrl> _target;
    bool _loading = false;
    Scheduler::TimerId _timer = 0;
    uint64_t _generation = 0;
    bool _disposed = false;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
