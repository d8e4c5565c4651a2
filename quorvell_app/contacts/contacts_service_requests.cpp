// Message requests and the block list: accepting (with the clean-up that
// merges the peer's stray conversations and sends the owed receipts),
// blocking mirrored on the relay, and the reconcile with the relay's list.

#include "contacts/contacts_service.h"

#include "contacts/contacts_host.h"
#include "contacts/peer_profile_directory.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"
#include "storage/app_db.h"
#include "storage/app_db_contacts.h"
#include "storage/app_db_conversations.h"
#include "storage/app_db_events.h"
#include "storage/app_db_requests.h"

namespace quorvell {

namespace {

const QString kBlockedStatus = QStringLiteral("blocked");

QString requestConvoId(const QString& peer)
{
    return QLatin1String(kRequestConvoPrefix) + peer;
}

} // namespace

QCoro::Task<void> ContactsService::acceptRequest(QString profileIdOrConvoId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString peer = stripRequestConvoPrefix(profileIdOrConvoId);
    if (db == nullptr || peer.isEmpty()) {
        co_return;
    }
    _ctx.diag().event(
        QStringLiteral("request"), QStringLiteral("accept_start"), {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
    co_await db->requests().requestAccept(peer);
    if (!alive) {
        co_return;
    }
    co_await _finalizeAcceptedRequest(peer);
    if (!alive) {
        co_return;
    }
    _ctx.diag().event(
        QStringLiteral("request"), QStringLiteral("accept_finalized"), {{QStringLiteral("peer"), DiagLog::pfx(peer)}});
    _changed(peer);
    _host.contactsChanged(kConversationsChange, QString());
}

QCoro::Task<void> ContactsService::_finalizeAcceptedRequest(QString profileId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString peer = profileId.trimmed();
    if (db == nullptr || peer.isEmpty()) {
        co_return;
    }
    co_await db->conversations().convoEnsure1to1(peer);
    try {
        co_await db->conversations().convoMerge(requestConvoId(peer), peer);
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    // Messages that came from the peer's devices before their owner was
    // known wait in "dev:" conversations: they join the direct one.
    try {
        co_await refreshContactDevices(peer);
        if (!alive) {
            co_return;
        }
        const QStringList devices = co_await db->contacts().deviceIdsForProfile(peer);
        const DbRows stored = co_await db->contacts().contactDevicesList(peer);
        QStringList all = devices;
        for (const DbRow& row : stored) {
            all << row.text(u"device_id");
        }
        all.removeDuplicates();
        for (const QString& device : all) {
            const QString d = device.trimmed();
            const QString source = QLatin1String(kDeviceConvoPrefix) + d;
            if (d.isEmpty() || source == peer) {
                continue;
            }
            try {
                co_await db->conversations().convoMerge(source, peer);
            } catch (...) {
            }
            if (!alive) {
                co_return;
            }
        }
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    try {
        co_await _profiles.refreshProfileMeta(peer);
    } catch (...) {
    }
    if (!alive) {
        co_return;
    }
    co_await _markAcceptedRequestHistoryRead(peer);
    if (!alive) {
        co_return;
    }
    _host.contactsClearConversationTyping(peer);
}

QCoro::Task<void> ContactsService::_markAcceptedRequestHistoryRead(QString profileId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString own = _host.contactsOwnDeviceId();
    const QString peer = profileId.trimmed();
    if (db == nullptr || own.isEmpty() || peer.isEmpty()) {
        co_return;
    }
    const DbRows unread
        = co_await db->events().listUnreadIncomingForConvo(peer, _host.contactsOwnDeviceIds(), kContactListLimit, own);
    if (!alive || unread.empty()) {
        co_return;
    }
    QStringList eventIds;
    std::vector<ReceiptIntent> delivered;
    std::vector<ReceiptIntent> read;
    for (const DbRow& row : unread) {
        const QString eventId = row.text(u"event_id").trimmed();
        if (!eventId.isEmpty()) {
            eventIds << eventId;
        }
        const QString sender = row.text(u"sender_device_id").trimmed();
        const QString payloadId = row.text(u"payload_event_id").trimmed();
        if (sender.isEmpty() || payloadId.isEmpty() || _host.contactsIsOwnDevice(sender)) {
            continue;
        }
        delivered.push_back({peer, payloadId, sender, peer, QStringLiteral("delivered")});
        read.push_back({peer, payloadId, sender, peer, QStringLiteral("read")});
    }
    const int64_t now = _ctx.clock().nowMs();
    // Delivered before read, as the peer's device expects them.
    if (!delivered.empty()) {
        co_await _host.contactsQueueReceipts(delivered, now);
        if (!alive) {
            co_return;
        }
        co_await _host.contactsFlushReceipts();
        if (!alive) {
            co_return;
        }
        co_await _host.contactsQueueReceipts(read, now);
        if (!alive) {
            co_return;
        }
        co_await _host.contactsFlushReceipts();
        if (!alive) {
            co_return;
        }
    }
    db = _host.contactsStore();
    if (db == nullptr) {
        co_return;
    }
    co_await db->events().markEventsReadByIds(eventIds, now);
    if (!alive) {
        co_return;
    }
    _host.contactsKickDisappearingSweep();
    if (!_host.contactsTransportBlocked()) {
        _host.contactsKickOutbox();
    }
}

QCoro::Task<void> ContactsService::_autoAcceptPendingRequestsFromDb()
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return;
    }
    const DbRows pending = co_await db->requests().requestsListPending();
    bool any = false;
    for (const DbRow& row : pending) {
        if (!alive) {
            co_return;
        }
        const QString id = row.text(u"contact_profile_id").trimmed();
        if (id.isEmpty() || co_await db->requests().blockedProfileIsBlocked(id)) {
            continue;
        }
        co_await db->requests().requestAccept(id);
        if (!alive) {
            co_return;
        }
        any = true;
        detach(refreshContactDevices(id), &_ctx.diag(), "auto_accept_devices");
        detach(_profiles.refreshProfileMeta(id), &_ctx.diag(), "auto_accept_meta");
        _ctx.diag().event(QStringLiteral("request"), QStringLiteral("auto_accept_pending"),
            {{QStringLiteral("peer"), DiagLog::pfx(id)}});
    }
    if (any && alive) {
        _host.contactsDropConversationListCache();
        _host.contactsChanged(kConversationsChange, QString());
    }
}

QCoro::Task<void> ContactsService::blockRequest(QString profileId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString peer = stripRequestConvoPrefix(profileId);
    if (db == nullptr || peer.isEmpty()) {
        co_return;
    }
    // The local block holds whatever the relay says.
    co_await db->requests().requestUpsert(peer);
    co_await db->requests().blockedProfileSet(true, peer);
    if (!alive) {
        co_return;
    }
    if (!_host.contactsTransportBlocked() && _host.contactsRelayAvailable()) {
        try {
            co_await _host.contactsRelaySetProfileBlocked(true, peer);
        } catch (...) {
        }
        if (!alive) {
            co_return;
        }
    }
    db = _host.contactsStore();
    if (db == nullptr) {
        co_return;
    }
    co_await db->requests().convoEnsureRequest(peer);
    _changed(peer);
    _host.contactsChanged(kConversationsChange, QString());
}

QCoro::Task<void> ContactsService::setProfileBlocked(bool blocked, bool deleteChats, QString profileId)
{
    auto alive = _lifetime.token();
    AppDb* db = _host.contactsStore();
    const QString peer = stripRequestConvoPrefix(profileId);
    if (db == nullptr || peer.isEmpty()) {
        co_return;
    }
    if (!_host.contactsTransportBlocked() && _host.contactsRelayAvailable()) {
        std::exception_ptr failure;
        try {
            co_await _host.contactsRelaySetProfileBlocked(blocked, peer);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            throw describeContactActionFailure(failure, ContactActionFailureCode::serviceUnavailable);
        }
        if (!alive) {
            co_return;
        }
    }
    db = _host.contactsStore();
    if (db == nullptr) {
        co_return;
    }
    co_await db->requests().blockedProfileSet(blocked, peer);
    if (blocked) {
        co_await db->requests().requestUpsert(peer);
    } else if (co_await db->requests().requestStatus(peer) == kBlockedStatus) {
        co_await db->requests().requestDelete(peer);
    }
    if (!alive) {
        co_return;
    }
    if (deleteChats) {
        for (const QString& convo : {peer, requestConvoId(peer)}) {
            try {
                co_await _host.contactsDeleteChat(convo);
            } catch (...) {
            }
            if (!alive) {
                co_return;
            }
        }
    }
    _changed(peer);
    _host.contactsChanged(kConversationsChange, QString());
}

QCoro::Task<bool> ContactsService::isProfileBlocked(QString profileId)
{
    AppDb* db = _host.contactsStore();
    const QString peer = stripRequestConvoPrefix(profileId);
    if (db == nullptr || peer.isEmpty()) {
        co_return false;
    }
    co_return co_await db->requests().blockedProfileIsBlocked(peer);
}

QCoro::Task<QStringList> ContactsService::listBlockedProfiles()
{
    AppDb* db = _host.contactsStore();
    if (db == nullptr) {
        co_return {};
    }
    const DbRows rows = co_await db->requests().blockedProfilesList();
    QStringList out;
    for (const DbRow& row : rows) {
        const QString id = row.text(u"blocked_profile_id").trimmed();
        if (!id.isEmpty()) {
            out << id;
        }
    }
    co_return out;
}

QCoro::Task<void> ContactsService::reconcileBlockedProfilesFromServer()
{
    auto alive = _lifetime.token();
    const int64_t now = _ctx.clock().nowMs();
    if (_blockReconcileInFlight || _host.contactsStore() == nullptr || !_host.contactsRelayAvailable()
        || _host.contactsTransportBlocked() || now - _lastBlockReconcileAtMs < kBlockReconcileSpacingMs) {
        co_return;
    }
    // Stamped before the request: a failed one waits its 5 minutes too.
    _blockReconcileInFlight = true;
    _lastBlockReconcileAtMs = now;
    QStringList server;
    try {
        server = co_await _host.contactsRelayListBlocked();
    } catch (...) {
        if (alive) {
            _blockReconcileInFlight = false;
        }
        co_return;
    }
    if (!alive) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        const QStringList local = co_await listBlockedProfiles();
        const BlockListDiff diff = diffBlockedLists(server, local);
        if (alive && !diff.empty()) {
            AppDb* db = _host.contactsStore();
            if (db == nullptr) {
                throw std::runtime_error("store closed");
            }
            for (const QString& id : diff.added) {
                co_await db->requests().blockedProfileSet(true, id);
                co_await db->requests().requestUpsert(id);
            }
            for (const QString& id : diff.removed) {
                co_await db->requests().blockedProfileSet(false, id);
                if (co_await db->requests().requestStatus(id) == kBlockedStatus) {
                    co_await db->requests().requestDelete(id);
                }
            }
            if (alive) {
                _ctx.diag().event(QStringLiteral("selfsync"), QStringLiteral("blocked_reconciled"),
                    {{QStringLiteral("added"), static_cast<qlonglong>(diff.added.size())},
                        {QStringLiteral("removed"), static_cast<qlonglong>(diff.removed.size())},
                        {QStringLiteral("server_total"), static_cast<qlonglong>(server.size())}});
                for (const QString& id : diff.added + diff.removed) {
                    _changed(id);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        _blockReconcileInFlight = false;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace quorvell
