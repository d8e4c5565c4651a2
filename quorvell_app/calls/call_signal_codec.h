#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

// The call signal command: "__quorvell_call_cmd_v1__:" and the padded
// base64url of the payload's JSON, carried as a control message's text.
struct CallSignalCommandCodec {
    static QString encode(const Json& payload);
    // None for anything that is not a well-formed command; never fails.
    static std::optional<Json> decode(const QString& text);
    static bool isEncodedText(const QString& text);
    // The trimmed "signalId", or empty.
    static QString resolveSignalId(const Json& payload);
    // The id duplicates are recognised by: "signalId", or for older senders
    // "legacy:<profile>:<device>:<call>:<attempt>:<action>:<created>", or empty.
    static QString resolveInboundSignalId(
        const Json& payload, const QString& senderDeviceId, const QString& senderProfileId);
    // A copy with "action" lower-cased, ids trimmed, a signal id and a
    // creation time always present.
    static Json normalizeOutgoingPayload(const Json& payload, int64_t nowMs, const QString& fallbackSignalId);
};

// The known capabilities among a "caps" value ("ringing", "ice_batch").
QStringList parseCallSignalCaps(const Json& value);

struct IceBatchCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int64_t> sdpMLineIndex;
};
// At most 64 usable candidates of an "ice_batch" list.
std::vector<IceBatchCandidate> parseIceBatchCandidates(const Json& value);

struct CallSignalDeliveryPolicy {
    QString name;
    int priority = 0;
    int64_t relayFlushTimeoutMs = 0;
    QString transportHint;
    QString retryBucket;
    bool isCritical = true;

    static const CallSignalDeliveryPolicy& critical();
    static const CallSignalDeliveryPolicy& ice();
    static const CallSignalDeliveryPolicy& recoveryIce();
    static const CallSignalDeliveryPolicy& forAction(const QString& action, bool recovery = false);

    struct MetaExtras {
        std::optional<QString> callerDisplayName;
        std::optional<QString> callerProfileId;
        std::optional<QString> convoId;
        QString deliveryMode = QStringLiteral("normal");
        std::optional<bool> isVideo;
    };
    // The transport meta stored with every queued copy; throws
    // std::invalid_argument for an empty signal id.
    static QString buildTransportMetaJson(const QString& action, const QString& callAttemptId, const QString& callId,
        int64_t createdAtMs, const QString& signalId, const MetaExtras& extras);
};

} // namespace quorvell
