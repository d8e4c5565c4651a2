#pragma once

#include "storage/app_db_area.h"
#include "storage/db_row.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// Message requests (a first message from a profile that is not a contact
// lives in the conversation "req:" + profile id), the local block list, and
// the rebinding of every local record of one profile id to another.
class AppDbRequests : public AppDbArea {
public:
    explicit AppDbRequests(AppDb& db)
        : AppDbArea(db)
    {
    }

    static constexpr const char* kRequestConvoPrefix = "req:";
    static constexpr int kPendingListLimit = 200;
    static constexpr int kBlockedListLimit = 2000;

    // The status of the profile's request row ("pending", "blocked"), or none.
    QCoro::Task<std::optional<QString>> requestStatus(QString profileId);
    // Makes sure of the request conversation; never writes `requests`.
    QCoro::Task<void> convoEnsureRequest(QString peerProfileId);
    // Turns the request into a contact and a direct conversation, moving the
    // request's events, outbox rows and pending receipts there, in one
    // transaction.
    QCoro::Task<void> requestAccept(QString profileId);
    QCoro::Task<DbRows> requestsListPending();
    // Writes the profile's request row with status "blocked".
    QCoro::Task<void> requestUpsert(QString contactProfileId);
    QCoro::Task<void> requestDelete(QString contactProfileId);

    QCoro::Task<bool> blockedProfileIsBlocked(QString profileId);
    QCoro::Task<void> blockedProfileSet(bool blocked, QString profileId);
    QCoro::Task<DbRows> blockedProfilesList();

    // Moves the old id's contact, devices, request, both conversations with
    // their events, no-device sends and profile metadata to the new id; true
    // when moved or the ids are equal, false (nothing changed) when the new
    // id is already in use.
    QCoro::Task<bool> rebindProfileId(QString newProfileId, QString oldProfileId);
};

} // namespace quorvell
