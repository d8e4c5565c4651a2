#pragma once

// The two commands by which the account's own devices move history between
// them: a request for pages of recent history and one chunk of an answer.
// Both are a fixed prefix followed by padded base64url of one JSON object;
// only the account's own devices exchange them. Plain logic, no state.

#include "core/json_fwd.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

struct PeerHistoryRequest {
    static constexpr int kMaxLimit = 50;

    QString requestId;
    std::optional<QString> convoId; // none (or empty): every conversation
    std::optional<int64_t> sinceMs; // floor: the answer stops at the first older event
    std::optional<int64_t> untilMs; // ceiling when there is no cursor
    int limit = kMaxLimit; // always 1..50
    std::optional<QString> cursor;

    Json toJson() const;
    static std::optional<PeerHistoryRequest> fromJson(const Json& obj);
    bool operator==(const PeerHistoryRequest&) const = default;
};

struct PeerHistoryChunkEvent {
    QString eventId;
    QString convoId;
    QString type;
    QString senderDeviceId;
    int64_t createdAtMs = 0;
    QString payloadB64; // the plaintext payload, standard base64
    std::optional<QString> payloadEventId;
    std::optional<QString> localState;
    std::optional<int64_t> readAtMs;
    std::optional<int64_t> disappearSeconds;
    std::optional<int64_t> expiresAtMs;

    Json toJson() const;
    static std::optional<PeerHistoryChunkEvent> fromJson(const Json& obj);
    bool operator==(const PeerHistoryChunkEvent&) const = default;
};

struct PeerHistoryGroupMember {
    QString profileId;
    QString status;
    QString role = QStringLiteral("member");
    std::optional<QString> tag;
    std::optional<int64_t> createdAtMs;
    std::optional<int64_t> updatedAtMs;

    Json toJson() const;
    static std::optional<PeerHistoryGroupMember> fromJson(const Json& obj);
    bool operator==(const PeerHistoryGroupMember&) const = default;
};

struct PeerHistoryGroupMeta {
    QString groupId; // "group:" plus the room id
    QString title;
    QString ownerProfileId;
    std::optional<QString> description;
    std::optional<QString> pinnedMessageEventId;
    QString reactionsMode = QStringLiteral("all");
    bool allowText = true;
    bool allowMedia = true;
    bool allowAddMembers = true;
    bool allowPinMessages = true;
    bool allowChangeGroupInfo = true;
    bool allowChangeTag = false;
    bool joinApprovalRequired = false;
    int64_t slowModeSeconds = 0;
    bool chatHistoryVisible = false;
    int64_t membershipVersion = 0;
    int64_t stateVersion = 0;
    std::optional<int64_t> createdAtMs;
    std::optional<int64_t> updatedAtMs;
    QList<PeerHistoryGroupMember> members;

    Json toJson() const;
    static std::optional<PeerHistoryGroupMeta> fromJson(const Json& obj);
    bool operator==(const PeerHistoryGroupMeta&) const = default;
};

struct PeerHistoryChunk {
    QString requestId;
    QList<PeerHistoryChunkEvent> events;
    std::optional<QString> nextCursor;
    bool done = false;
    QList<PeerHistoryGroupMeta> groupMetas;

    Json toJson() const;
    static std::optional<PeerHistoryChunk> fromJson(const Json& obj);
    bool operator==(const PeerHistoryChunk&) const = default;
};

// What the controller publishes for each applied chunk.
struct PeerHistoryChunkProgress {
    QString requestId;
    bool done = false;
    std::optional<QString> nextCursor;
    bool operator==(const PeerHistoryChunkProgress&) const = default;
};

// A paging position: a creation time and, optionally, the event id of the
// last row the responder looked at.
struct PeerHistoryCursor {
    int64_t timeMs = 0;
    std::optional<QString> eventId;
    bool operator==(const PeerHistoryCursor&) const = default;
};

QString encodePeerHistoryRequest(const PeerHistoryRequest& request);
QString encodePeerHistoryChunk(const PeerHistoryChunk& chunk);
// None for a wrong prefix, bad base64, UTF-8 or JSON, a non-object or a
// missing required field.
std::optional<PeerHistoryRequest> parsePeerHistoryRequest(const QString& text);
std::optional<PeerHistoryChunk> parsePeerHistoryChunk(const QString& text);
bool isPeerHistoryCommand(const QString& text);
std::optional<PeerHistoryCursor> parsePeerHistoryCursor(const std::optional<QString>& text);

} // namespace quorvell
