// The peer of an outgoing direct message: its profile id behind a
// conversation or device id, the conversation made writable (a pending
// request accepted by writing), and the conversation's disappearing timer.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"

#include "config/config_service.h"
#include "core/async.h"
#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_requests.h"

#include <QPointer>

namespace quorvell {

QCoro::Task<std::optional<QString>> DeliveryService::_normalizeDirectPeerProfileId(QString convoId)
{
    QString id = convoId.trimmed();
    const bool reqPrefix = id.startsWith(QStringLiteral("req:"));
    while (id.startsWith(QStringLiteral("req:"))) {
        id = id.mid(4).trimmed();
    }
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    QPointer<DeliveryService> self(this);
    QString out = id;
    if (AppDb* db = _host.deliveryStore();
        db != nullptr && !id.startsWith(QStringLiteral("dev:")) && !id.startsWith(QStringLiteral("group:"))) {
        try {
            const std::optional<DbRow> convo = co_await db->conversations().convoGet(id);
            if (!self) {
                co_return std::nullopt;
            }
            const QString stored = convo ? convo->text(u"peer_profile_id").trimmed() : QString();
            if (!stored.isEmpty()) {
                out = stored;
            }
        } catch (...) {
        }
    }
    if (AppDb* db = _host.deliveryStore(); db != nullptr && out.startsWith(QStringLiteral("dev:"))) {
        try {
            const std::optional<QString> profile = co_await db->contacts().deviceProfileCached(out.mid(4).trimmed());
            if (!self) {
                co_return std::nullopt;
            }
            if (profile && !profile->trimmed().isEmpty()) {
                out = profile->trimmed();
            }
        } catch (...) {
        }
    }
    _ctx.diag().event(QStringLiteral("send"), QStringLiteral("normalize"),
        {{QStringLiteral("in"), DiagLog::pfx(convoId)}, {QStringLiteral("out"), DiagLog::pfx(out)},
            {QStringLiteral("is_req_prefix"), reqPrefix}});
    co_return out;
}

QCoro::Task<bool> DeliveryService::_ensureDirectConversationReadyForOutgoing(QString peerProfileId)
{
    QPointer<DeliveryService> self(this);
    const std::optional<QString> normalized = co_await _normalizeDirectPeerProfileId(peerProfileId);
    if (!self || !_host.deliveryStore()) {
        co_return false;
    }
    const QString peer = normalized.value_or(QString()).trimmed();
    if (peer.isEmpty()) {
        co_return false;
    }
    AppDb* db = _host.deliveryStore();
    if (peer == _host.deliveryOwnProfileId()) {
        co_await db->conversations().convoEnsure1to1(peer);
        co_return true;
    }
    const std::optional<QString> status = co_await db->requests().requestStatus(peer);
    if (!self) {
        co_return false;
    }
    if (status == u"blocked") {
        co_await db->requests().convoEnsureRequest(peer);
        co_return false;
    }
    const std::optional<DbRow> contact = co_await db->contacts().contactGet(peer);
    const std::optional<DbRow> requestConvo = co_await db->conversations().convoGet(QStringLiteral("req:") + peer);
    if (!self) {
        co_return false;
    }
    if (status == u"pending" || !contact || requestConvo) {
        // Writing to someone accepts their pending message request.
        co_await db->requests().requestAccept(peer);
        if (!self) {
            co_return false;
        }
        co_await _finalizeAcceptedRequest(peer);
    } else {
        co_await db->conversations().convoEnsure1to1(peer);
    }
    co_return true;
}

QCoro::Task<std::optional<int64_t>> DeliveryService::_outgoingDisappearSeconds(QString convoId)
{
    const QString id = convoId.trimmed();
    AppDb* db = _host.deliveryStore();
    if (!_flags.disappearing.sendEnabled || db == nullptr || id.isEmpty() || id == _host.deliveryOwnProfileId()
        || id.startsWith(QStringLiteral("group:")) || id.startsWith(QStringLiteral("dev:"))
        || id.startsWith(QStringLiteral("req:")) || _host.deliveryIsDemoConvo(id)) {
        co_return std::nullopt;
    }
    const std::optional<DbRow> convo = co_await db->conversations().convoGet(id);
    const int64_t seconds = convo ? convo->integer(u"disappear_seconds", 0) : 0;
    if (seconds >= 1) {
        co_return seconds;
    }
    co_return std::nullopt;
}

QCoro::Task<void> DeliveryService::_finalizeAcceptedRequest(QString profileId)
{
    QPointer<DeliveryService> self(this);
    AppDb* db = _host.deliveryStore();
    if (db == nullptr) {
        co_return;
    }
    co_await db->conversations().convoEnsure1to1(profileId);
    if (!self) {
        co_return;
    }
    co_await db->conversations().convoMerge(QStringLiteral("req:") + profileId, profileId);
    if (!self) {
        co_return;
    }
    if (_host.deliveryKeysAvailable()) {
        detach(refreshContactDevices(profileId), &_ctx.diag(), "accepted_request_device_refresh");
    }
}

} // namespace quorvell
