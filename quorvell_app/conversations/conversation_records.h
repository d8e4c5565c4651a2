#pragma once

// The records the conversations service hands to the interface: one entry
// of the conversation list and one stored timeline event, still encrypted.

#include "storage/db_row.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// One entry of the conversation list; built only by listConversations.
struct Conversation {
    QString convoId;
    std::optional<QString> peerProfileId; // none for rooms
    QString title;
    std::optional<QString> avatarPath;
    int64_t lastEventAtMs = 0;
    std::optional<int64_t> pinnedAtMs;
    bool muted = false;
    std::optional<int64_t> archivedAtMs;
    std::optional<int64_t> autoDeleteSeconds;
    std::optional<QString> contactEmoji;
    int64_t unreadCount = 0;
    std::optional<int64_t> lastSeenAtMs;
    std::optional<QString> frameId;
    std::optional<QString> coverId;
    std::optional<QString> emojiStatus;

    static constexpr int64_t kOnlineWindowMs = 90'000;
    bool isOnline(int64_t wallNowMs) const
    {
        return lastSeenAtMs.has_value() && wallNowMs - *lastSeenAtMs < kOnlineWindowMs;
    }
};

// One stored event row of a conversation as the interface receives it.
struct ChatEvent {
    QString eventId;
    int64_t createdAtMs = 0;
    QString type = QStringLiteral("msg");
    QString ciphertextB64;
    std::optional<QString> localCiphertextB64;
    QString senderDeviceId;
    QString localState = QStringLiteral("received");
    std::optional<QString> payloadEventId;
    std::optional<int64_t> scheduledAtMs;
    std::optional<int64_t> disappearSeconds;
    std::optional<int64_t> expiresAtMs;

    // Which columns a load fills.
    enum class Fields { all, noSchedule, preview };
    static ChatEvent fromRow(const DbRow& row, Fields fields = Fields::all);
};

// The interface's reference to one unread incoming message.
struct UnreadRowRef {
    int64_t createdAtMs = 0;
    QString eventId;
    QString payloadEventId;
};

// Private topics merged into their parent rooms: a room that is listed is
// shown once, at the position of the first of itself or its topics, with
// the topics' unread counts added and the latest of their activity times.
// Topics whose parent is not listed stay entries of their own.
QList<Conversation> foldPrivateTopicConversations(
    const QList<Conversation>& list, const QHash<QString, QString>& topicParents);

} // namespace quorvell
