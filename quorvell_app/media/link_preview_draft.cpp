#include "media/link_preview_draft.h"

#include "core/async.h"
#include "media/link_preview.h"

namespace quorvell {

namespace {

QString linkTextOf(const std::optional<QUrl>& uri)
{
    return uri ? linkString(*uri) : QString();
}

} // namespace

OutgoingLinkPreviewDraft::OutgoingLinkPreviewDraft(Scheduler& scheduler, Loader loader, DiagLog* log, QObject* parent)
    : QObject(parent)
    , _scheduler(scheduler)
    , _loader(std::move(loader))
    , _log(log)
{
}

OutgoingLinkPreviewDraft::~OutgoingLinkPreviewDraft()
{
    _disposed = true;
    _cancelTimer();
}

void OutgoingLinkPreviewDraft::_cancelTimer()
{
    if (_timer != 0) {
        _scheduler.cancel(_timer);
        _timer = 0;
    }
}

void OutgoingLinkPreviewDraft::update(const QString& text)
{
    const auto target = linkPreviewTargetFor(text);
    if (target.has_value() == _target.has_value() && linkTextOf(target) == linkTextOf(_target)) {
        return;
    }
    _cancelTimer();
    ++_generation;
    _target = target;
    _loading = false;
    Q_EMIT changed();
    if (!target) {
        return;
    }
    const QString link = linkTextOf(target);
    if (_remembered(link) || _dismissed.contains(link)) {
        return;
    }
    const uint64_t generation = _generation;
    const QUrl uri = *target;
    _timer = _scheduler.singleShot(kDebounceMs, [this, generation, uri] {
        _timer = 0;
        if (_disposed || generation != _generation) {
            return;
        }
        _loading = true;
        Q_EMIT changed();
        detach(_load(uri, generation), _log, "link_preview_draft");
    });
}

QCoro::Task<void> OutgoingLinkPreviewDraft::_load(QUrl target, uint64_t generation)
{
    auto alive = _lifetime.token();
    std::optional<LinkPreviewV1> result;
    try {
        result = co_await _loader(target);
    } catch (...) {
        result = std::nullopt;
    }
    if (!alive || _disposed) {
        co_return;
    }
    if (result && result->url == linkString(target)) {
        _remember(*result);
    }
    if (generation == _generation) {
        _loading = false;
        Q_EMIT changed();
    }
}

void OutgoingLinkPreviewDraft::_remember(const LinkPreviewV1& preview)
{
    _rememberedPreviews.remove_if([&](const auto& entry) { return entry.first == preview.url; });
    while (_rememberedPreviews.size() >= kRememberedMax) {
        _rememberedPreviews.pop_front();
    }
    _rememberedPreviews.emplace_back(preview.url, preview);
}

std::optional<LinkPreviewV1> OutgoingLinkPreviewDraft::_remembered(const QString& link) const
{
    for (const auto& [key, value] : _rememberedPreviews) {
        if (key == link) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<LinkPreviewV1> OutgoingLinkPreviewDraft::preview() const
{
    if (!_target) {
        return std::nullopt;
    }
    const QString link = linkTextOf(_target);
    if (_dismissed.contains(link)) {
        return std::nullopt;
    }
    return _remembered(link);
}

std::optional<LinkPreviewV1> OutgoingLinkPreviewDraft::takeFor(const QString& text) const
{
    const auto target = linkPreviewTargetFor(text);
    if (!target || _dismissed.contains(linkTextOf(target))) {
        return std::nullopt;
    }
    return linkPreviewForOutgoing(_remembered(linkTextOf(target)), text);
}

void OutgoingLinkPreviewDraft::dismiss()
{
    if (!_target) {
        return;
    }
    _dismissed.insert(linkTextOf(_target));
    _cancelTimer();
    ++_generation;
    _loading = false;
    Q_EMIT changed();
}

void OutgoingLinkPreviewDraft::reset()
{
    _cancelTimer();
    ++_generation;
    _target.reset();
    _loading = false;
    _dismissed.clear();
    if (!_disposed) {
        Q_EMIT changed();
    }
}

void OutgoingLinkPreviewDraft::dispose()
{
    _disposed = true;
    _cancelTimer();
}

} // namespace quorvell
