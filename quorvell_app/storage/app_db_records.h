#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvell {

// Key material travels as base64 text in QByteArray, never in a QString, so
// callers can wipe it; the store never decodes it.

// The nine ratchet values of a V3 session that every full write replaces.
struct SessionV3State {
    QByteArray rootKeyB64;
    QByteArray dhSelfSeedB64;
    QByteArray dhSelfPubB64;
    std::optional<QByteArray> dhRemotePubB64;
    std::optional<QByteArray> sendChainKeyB64;
    std::optional<QByteArray> recvChainKeyB64;
    int64_t ns = 0;
    int64_t nr = 0;
    int64_t pn = 0;

    bool operator==(const SessionV3State&) const = default;
};

// One row of sessions_v3.
struct SessionV3Row {
    QString peerDeviceId;
    SessionV3State state;
    int64_t updatedAtMs = 0;
    int64_t createdAtMs = 0;
    int64_t initiatorPendingAtMs = 0;
    int64_t epoch = 0;
    std::optional<QString> handshakeBasePubB64;
    std::optional<QString> pendingPrekeyHeaderJson;
};

// One row of sessions_v3_archive.
struct SessionV3ArchiveRow {
    int64_t id = 0;
    QString peerDeviceId;
    SessionV3State state;
    int64_t archivedAtMs = 0;
    std::optional<QString> handshakeBasePubB64;
};

// One row of the legacy sessions table.
struct SessionV1Row {
    QString peerDeviceId;
    QByteArray rootKeyB64;
    QByteArray sendChainKeyB64;
    QByteArray recvChainKeyB64;
    int64_t sendCount = 0;
    int64_t recvCount = 0;
    int64_t createdAtMs = 0;
    int64_t updatedAtMs = 0;
};

// One row of skipped_message_keys.
struct SkippedKeyRow {
    QString peerDeviceId;
    QString dhPubB64;
    int64_t msgNum = 0;
    QByteArray mkB64;
    int64_t createdAtMs = 0;
};

// One entry of a batch given to skippedKeysUpsertMany.
struct SkippedKeyEntry {
    QString dhPubB64;
    QByteArray mkB64;
    int64_t msgNum = 0;
};

// One row of room_send_keys (raw key bytes).
struct RoomSendKeyRow {
    QString roomId;
    int64_t epoch = 0;
    QByteArray chainKey;
    int64_t counter = 0;
    int64_t createdAtMs = 0;
    std::optional<QByteArray> signingSeed;
};

// One row of room_recv_keys (raw key bytes).
struct RoomRecvKeyRow {
    QString roomId;
    QString senderDeviceId;
    int64_t epoch = 0;
    QByteArray chainKey;
    int64_t counter = 0;
    int64_t updatedAtMs = 0;
    std::optional<QByteArray> signingPub;
};

} // namespace quorvell
