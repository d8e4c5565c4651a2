#pragma once

// In-memory bookkeeping of the controller's method families, one struct per
// family. Each family reads and writes its own struct; a fresh controller
// starts from these values and the families reload what they persisted.
// Fields whose value type belongs to a family's own records (parked sends,
// upload jobs, call signals, ...) are added by that family with its types.

#include "devices/desktop_link_flow.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

using TimesById = QHash<QString, int64_t>;
using CountsById = QHash<QString, int64_t>;

struct ProfilePublishState {
    QString myNickname;
    QString myBio;
    std::optional<QString> myFrameId;
    std::optional<QString> myEmojiStatus;
    std::optional<QString> myCoverId;
    std::optional<QString> myCoverImagePath;
    std::optional<QString> myCoverVideoPath;
    std::optional<QString> myAvatarPath;
    std::optional<QString> myAvatarVideoPath;
    std::optional<QString> myAvatarOriginalPath;
    std::optional<QString> profileIconAssetPath;
    int64_t profileAvatarGradientIndex = 0;
    double profileAvatarIconScale = 1.0;
    QStringList profileGalleryPaths;
    QStringList profileBackgroundPaths;
    QStringList profileMusicPaths;
};

// A receipt owed to a peer device, as read marking and request acceptance
// hand it over.
struct ReceiptIntent {
    std::optional<QString> convoId;
    QString payloadEventId;
    QString peerDeviceId;
    std::optional<QString> peerProfileId;
    QString status;
};

// Failed receipt sends in a row to one peer device, and when to try again.
struct ReceiptBackoff {
    int64_t failures = 0;
    int64_t retryAtMs = 0;
};

struct ReceiptState {
    bool receiptFlushInFlight = false;
    bool receiptFlushQueued = false;
    int64_t receiptFlushIdleSinceMs = 0;
    int64_t receiptFlushLastFailureAtMs = 0;
    int64_t lastWatchdogReceiptFlushAtMs = 0;
    int64_t receiptFlushFailureCount = 0;
    std::optional<QString> receiptFlushLastFailure;
    // Keyed by peer profile, a line feed and the target device.
    QHash<QString, ReceiptBackoff> receiptFlushBackoff;
};

struct SendState {
    TimesById pendingNoDeviceRetryAtMs;
    CountsById pendingNoDeviceAttempts;
    // Whether any parked no-device send waits (the send family keeps the
    // parked rows themselves).
    bool pendingNoDeviceWaiting = false;
};

struct DeviceState {
    QSet<QString> knownOwnDeviceIds;
    // Newest first for requests made here ("desktop_link_requests_v1").
    QList<DesktopLinkRequest> desktopLinkRequests;
    TimesById peerDeviceLearnAtMs;
};

struct RecoveryState {
    int64_t healGateOpenedAtMs = 0; // construction time
    QSet<QString> sessionResetPending;
    bool dbRecoveryRunning = false;
};

struct AttachmentState {
    QString downloadPartTag; // 8 characters of a fresh UUID, set at construction
};

struct StickerState {
    int64_t stickerCatalogSyncDueAtMs = 0; // construction time
};

struct CacheState {
    CountsById convoPreviewEpochs;
};

struct SupportState {
    int64_t supportUnread = 0;
    bool supportAwaitingReply = false;
};

} // namespace quorvell
