// After this computer's device identity was rotated, its direct peers learn
// the new device: a durable typing-stop makes each of their devices fetch
// this device's keys and open a session to it before their next message.

#include "devices/devices_service.h"

#include "core/diag_log.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"

namespace quorvell {

namespace {

// Direct conversations only: no rooms, requests, own-device threads or the
// demo chats.
bool isAnnounceablePeer(const QString& id, const QString& ownProfileId)
{
    if (id.isEmpty() || id == ownProfileId) {
        return false;
    }
    for (const char* prefix : {"group:", "req:", "dev:", "demo:"}) {
        if (id.startsWith(QLatin1String(prefix))) {
            return false;
        }
    }
    return true;
}

} // namespace

QCoro::Task<void> DevicesService::_runI1RotationAnnounceSweep()
{
    const QString profileId = _trimmedProfileId();
    if (_announceSweepInFlight || profileId.isEmpty()) {
        co_return;
    }
    auto alive = _lifetime.token();
    _announceSweepInFlight = true;
    try {
        co_await _sleep(kAnnounceStartDelayMs);
        QCoro::Task<std::optional<QStringList>> listing = _host.devicesRecentConversationIds(200);
        const std::optional<QStringList> convoIds = co_await std::move(listing);
        if (!alive) {
            co_return;
        }
        if (!convoIds) {
            // No store: the flag stays for the next successful key set-up.
            _announceSweepInFlight = false;
            co_return;
        }
        QStringList peers;
        for (const QString& raw : *convoIds) {
            const QString id = raw.trimmed();
            if (isAnnounceablePeer(id, profileId) && !peers.contains(id)) {
                peers << id;
                if (peers.size() >= kAnnounceMaxPeers) {
                    break;
                }
            }
        }
        qlonglong sent = 0;
        for (const QString& peer : peers) {
            try {
                QCoro::Task<void> sending = _host.devicesSendDurableTypingStop(peer);
                co_await std::move(sending);
                ++sent;
            } catch (...) {
            }
            if (!alive) {
                co_return;
            }
            co_await _sleep(kAnnounceSpacingMs);
        }
        _prefs().remove(QString::fromLatin1(kAnnouncePendingKey));
        _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("announce_swept"), {{QStringLiteral("peers"), sent}});
    } catch (const std::exception& e) {
        if (!alive) {
            co_return;
        }
        _ctx.diag().event(
            QStringLiteral("i1"), QStringLiteral("announce_failed"), {{QStringLiteral("err"), shortErrorTag(e)}});
    }
    _announceSweepInFlight = false;
}

} // namespace quorvell
