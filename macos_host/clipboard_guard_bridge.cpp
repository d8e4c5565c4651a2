#include "clipboard_guard_bridge.h"

#include "channels/host_channels.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

ClipboardGuardBridge::ClipboardGuardBridge(QClipboard* clipboard, QObject* parent)
    : QObject(parent)
    , _clipboard(clipboard)
{
    if (_clipboard != nullptr) {
        connect(_clipboard, &QClipboard::dataChanged, this, [this] {
            ++_count;
            _signalledSincePoll = true;
        });
    }
}

void ClipboardGuardBridge::takeBaseline()
{
    if (!_hasBaseline) {
        _lastHash = contentHash();
        _hasBaseline = true;
    }
}

void ClipboardGuardBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<ClipboardGuardBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kClipboardGuard,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (call.method != QLatin1String("changeCount")) {
                reply.notImplemented();
            } else if (!self) {
                reply.error(QStringLiteral("gone"), QStringLiteral("bridge released"));
            } else {
                reply.success(self->changeCount());
            }
        });
}

int64_t ClipboardGuardBridge::changeCount()
{
    if (!_hasBaseline) {
        // Nobody has read a count yet, so nothing before this poll can be
        // told apart from it.
        takeBaseline();
        _signalledSincePoll = false;
        return _count;
    }
    const QByteArray hash = contentHash();
    if (hash != _lastHash) {
        _lastHash = hash;
        if (!_signalledSincePoll) {
            ++_count;
        }
    }
    _signalledSincePoll = false;
    return _count;
}

QByteArray ClipboardGuardBridge::contentHash() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QMimeData* data = _clipboard != nullptr ? _clipboard->mimeData() : nullptr;
    if (data == nullptr) {
        return {};
    }
    // Formats and text only: fetching every binary format at each poll would
    // copy whole images across processes twice a second.
    for (const QString& format : data->formats()) {
        hash.addData(format.toUtf8());
        hash.addData(QByteArrayView("\0", 1));
    }
    hash.addData(data->text().toUtf8());
    hash.addData(QByteArrayView("\0", 1));
    for (const QUrl& url : data->urls()) {
        hash.addData(url.toEncoded());
    }
    return hash.result();
}
