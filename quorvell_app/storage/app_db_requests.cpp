// Message requests, blocking and profile-id rebinding.
#include "storage/app_db_requests.h"

#include "storage/app_db_conversations.h"
#include "storage/app_db_sql_p.h"

namespace quorvell {

using namespace app_db_sql;

namespace {

constexpr const char* kStatus = "SELECT status FROM requests WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kRequestConvoRow
    = "SELECT created_at_ms, last_event_at_ms, auto_delete_seconds FROM conversations WHERE convo_id = ? LIMIT 1;";
constexpr const char* kEnsureRequest
    = "INSERT OR IGNORE INTO conversations(convo_id, kind, peer_profile_id, title, pinned_at_ms, muted, "
      "archived_at_ms, auto_delete_seconds, last_event_at_ms, created_at_ms, updated_at_ms) "
      "VALUES(?, 'request', ?, NULL, NULL, 0, NULL, ?, ?, ?, ?);";
constexpr const char* kContactRow
    = "SELECT created_at_ms, avatar_path, contact_emoji FROM contacts WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kEnsureContact
    = "INSERT OR IGNORE INTO contacts(contact_profile_id, display_name, avatar_path, contact_emoji, created_at_ms, "
      "updated_at_ms) VALUES(?, NULL, ?, ?, ?, ?);";
// The request's queued sends and receipts follow its events: the delivery
// tables name the conversation too.
constexpr const char* kMoveOutbox = "UPDATE outbox SET convo_id = ? WHERE convo_id = ?;";
constexpr const char* kMovePendingReceipts = "UPDATE pending_receipts SET convo_id = ? WHERE convo_id = ?;";
constexpr const char* kLatest = "SELECT MAX(created_at_ms) AS latest_at_ms FROM events WHERE convo_id = ?;";
constexpr const char* kPending
    = "SELECT * FROM requests WHERE status = 'pending' ORDER BY updated_at_ms DESC LIMIT 200;";
constexpr const char* kRequestCreated = "SELECT created_at_ms FROM requests WHERE contact_profile_id = ? LIMIT 1;";
constexpr const char* kRequestPut
    = "INSERT OR REPLACE INTO requests(contact_profile_id, status, created_at_ms, updated_at_ms) "
      "VALUES(?, 'blocked', ?, ?);";
constexpr const char* kIsBlocked
    = "SELECT blocked_profile_id FROM blocked_profiles WHERE blocked_profile_id = ? LIMIT 1;";
constexpr const char* kBlock
    = "INSERT OR IGNORE INTO blocked_profiles(blocked_profile_id, created_at_ms) VALUES(?, ?);";
constexpr const char* kUnblock = "DELETE FROM blocked_profiles WHERE blocked_profile_id = ?;";
constexpr const char* kBlockedList = "SELECT * FROM blocked_profiles ORDER BY created_at_ms DESC LIMIT 2000;";

// The new id is taken when any of these finds a row.
constexpr const char* kRebindInUse[] = {
    "SELECT 1 FROM contacts WHERE contact_profile_id = ? LIMIT 1;",
    "SELECT 1 FROM requests WHERE contact_profile_id = ? LIMIT 1;",
    "SELECT 1 FROM conversations WHERE convo_id = ? LIMIT 1;",
    "SELECT 1 FROM conversations WHERE convo_id = ? LIMIT 1;", // "req:" + new id
    "SELECT 1 FROM profile_meta WHERE profile_id = ? LIMIT 1;",
};
constexpr const char* kRebindContacts = "UPDATE contacts SET contact_profile_id = ? WHERE contact_profile_id = ?;";
constexpr const char* kRebindDevices
    = "UPDATE contact_devices SET contact_profile_id = ? WHERE contact_profile_id = ?;";
constexpr const char* kRebindRequests = "UPDATE requests SET contact_profile_id = ? WHERE contact_profile_id = ?;";
constexpr const char* kRebindConvo = "UPDATE conversations SET convo_id = ?, peer_profile_id = ? WHERE convo_id = ?;";
constexpr const char* kRebindNoDevice = "UPDATE pending_no_device_send SET profile_id = ? WHERE profile_id = ?;";
constexpr const char* kRebindMeta = "UPDATE profile_meta SET profile_id = ? WHERE profile_id = ?;";

QString requestConvoId(const QString& profileId)
{
    return QLatin1String(AppDbRequests::kRequestConvoPrefix) + profileId;
}

} // namespace

QCoro::Task<std::optional<QString>> AppDbRequests::requestStatus(QString profileId)
{
    return run("request_status", [profileId](SqlDatabase& db) { return db.queryText(kStatus, profileId); });
}

QCoro::Task<void> AppDbRequests::convoEnsureRequest(QString peerProfileId)
{
    const int64_t now = clock()->nowMs();
    return run("convo_ensure_request", [peerProfileId, now](SqlDatabase& db) {
        const QString id = requestConvoId(peerProfileId);
        const auto stored = queryRow(db, QLatin1String(kRequestConvoRow), id);
        std::optional<int64_t> autoDelete;
        int64_t lastEvent = now;
        int64_t created = now;
        if (stored) {
            autoDelete = stored->optInt(u"auto_delete_seconds");
            lastEvent = stored->optInt(u"last_event_at_ms").value_or(now);
            created = stored->optInt(u"created_at_ms").value_or(now);
        }
        db.exec(kEnsureRequest, id, peerProfileId, autoDelete, lastEvent, created, now);
    });
}

QCoro::Task<void> AppDbRequests::requestAccept(QString profileId)
{
    const int64_t now = clock()->nowMs();
    return transact("request_accept", [profileId, now](Txn& txn) {
        auto& db = txn.db();
        const QString requestId = requestConvoId(profileId);
        const auto contact = queryRow(db, QLatin1String(kContactRow), profileId);
        db.exec(kEnsureContact, profileId, contact ? contact->optText(u"avatar_path") : std::nullopt,
            contact ? contact->optText(u"contact_emoji") : std::nullopt,
            contact ? contact->optInt(u"created_at_ms").value_or(now) : now, now);
        AppDbConversations::ensure1to1(txn, profileId, now);
        db.exec(kMoveEvents, profileId, requestId);
        db.exec(kMoveOutbox, profileId, requestId);
        db.exec(kMovePendingReceipts, profileId, requestId);
        const int64_t latest = db.queryInt(kLatest, profileId).value_or(now);
        db.exec(kTouch, latest, now, profileId);
        db.exec(kDeleteConvo, requestId);
        db.exec(kDeleteRequest, profileId);
    });
}

QCoro::Task<DbRows> AppDbRequests::requestsListPending()
{
    return run("requests_list_pending", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kPending)); });
}

QCoro::Task<void> AppDbRequests::requestUpsert(QString contactProfileId)
{
    const int64_t now = clock()->nowMs();
    return run("request_upsert", [contactProfileId, now](SqlDatabase& db) {
        const int64_t created = db.queryInt(kRequestCreated, contactProfileId).value_or(now);
        db.exec(kRequestPut, contactProfileId, created, now);
    });
}

QCoro::Task<void> AppDbRequests::requestDelete(QString contactProfileId)
{
    return run("request_delete", [contactProfileId](SqlDatabase& db) { db.exec(kDeleteRequest, contactProfileId); });
}

QCoro::Task<bool> AppDbRequests::blockedProfileIsBlocked(QString profileId)
{
    return run("blocked_profile_is_blocked", [profileId](SqlDatabase& db) {
        auto st = db.prepare(kIsBlocked);
        st.bindAll(profileId);
        return st.step();
    });
}

QCoro::Task<void> AppDbRequests::blockedProfileSet(bool blocked, QString profileId)
{
    const int64_t now = clock()->nowMs();
    return run("blocked_profile_set", [blocked, profileId, now](SqlDatabase& db) {
        if (blocked) {
            db.exec(kBlock, profileId, now);
        } else {
            db.exec(kUnblock, profileId);
        }
    });
}

QCoro::Task<DbRows> AppDbRequests::blockedProfilesList()
{
    return run("blocked_profiles_list", [](SqlDatabase& db) { return queryRows(db, QLatin1String(kBlockedList)); });
}

QCoro::Task<bool> AppDbRequests::rebindProfileId(QString newProfileId, QString oldProfileId)
{
    if (newProfileId == oldProfileId) {
        co_return true;
    }
    auto moved = transact("rebind_profile_id", [newProfileId, oldProfileId](Txn& txn) {
        auto& db = txn.db();
        const QString newReq = requestConvoId(newProfileId);
        const QString oldReq = requestConvoId(oldProfileId);
        const QString probes[] = {newProfileId, newProfileId, newProfileId, newReq, newProfileId};
        bool inUse = false;
        for (size_t i = 0; i < std::size(kRebindInUse); ++i) {
            // Every probe runs, in order, even after one found a row.
            inUse = db.queryInt(kRebindInUse[i], probes[i]).has_value() || inUse;
        }
        if (inUse) {
            return false;
        }
        db.exec(kRebindContacts, newProfileId, oldProfileId);
        db.exec(kRebindDevices, newProfileId, oldProfileId);
        db.exec(kRebindRequests, newProfileId, oldProfileId);
        db.exec(kRebindConvo, newProfileId, newProfileId, oldProfileId);
        db.exec(kRebindConvo, newReq, newProfileId, oldReq);
        db.exec(kMoveEvents, newProfileId, oldProfileId);
        db.exec(kMoveEvents, newReq, oldReq);
        db.exec(kRebindNoDevice, newProfileId, oldProfileId);
        db.exec(kRebindMeta, newProfileId, oldProfileId);
        return true;
    });
    co_return co_await std::move(moved);
}

} // namespace quorvell
