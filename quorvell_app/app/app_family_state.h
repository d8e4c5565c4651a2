#pragma once

// In-memory bookkeeping of the controller's method families, one struct per
// family. Each family reads and writes its own struct; a fresh controller
// starts from these values and the families reload what they persisted.
// Fields whose value type belongs to a family's own records (parked sends,
// upload jobs, call signals, ...) are added by that family with its types.

#include "app/desktop_link_flow.h"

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
    int64_t lastMetaPublishAtMs = 0;
    int64_t lastOwnMetaAdoptAtMs = 0;
    bool metaPublishDraining = false;
    bool metaPublishPending = false;
    int64_t ownMetaEditRev = 0;
    int64_t ownMetaPublishedRev = 0;
    int64_t ownMetaPublishesInFlight = 0;
    int64_t ownMetaPublishAttempts = 0;
    int64_t lastPresenceHeartbeatAtMs = 0;
    int64_t lastActivityHeartbeatAtMs = 0;
    bool presenceHeartbeatInFlight = false;
    bool activityHeartbeatInFlight = false;
    bool deletedProfileHandled = false;
    QStringList metaRefreshQueue;
    int64_t metaRefreshBackoff = 0;
    int64_t metaRefreshNextFullAtMs = 0;
    int64_t metaRefreshNextTickAtMs = 0;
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
    int64_t metaPublishRequestedAtMs = 0;
    int64_t metaPublishDrainedAtMs = 0;
    int64_t metaRefreshWindowAtMs = 0;
    int64_t blockedReconcileAtMs = 0;
    bool blockedReconcileRunning = false;
    int64_t ownMetaRefreshAtMs = 0;
    bool ownMetaRefreshRunning = false;
};

struct NotificationState {
    bool notificationsPluginReady = false;
    bool systemNotificationsEnabled = true;
    TimesById notifyLastAtMs;
    TimesById notifiedDedup;
    bool notifiedDedupLoaded = false;
    int64_t notifiedDedupSavedAtMs = 0;
    CountsById notifyBurstCount;
    int64_t notifyCueAtMs = 0;
    std::optional<QString> activeConversationId;
    int64_t activeConversationSeq = 0;
    bool desktopHostedNotifications = false;
};

struct PushState {
    std::optional<QString> pushTokenSynced;
    std::optional<QString> pushPlatformSynced;
    std::optional<QString> voipTokenSynced;
    bool pushSyncInFlight = false;
    bool pushSyncQueued = false;
    bool pushSyncRetryScheduled = false;
    int64_t pushSyncLastAttemptAtMs = 0;
    int64_t pushSyncLastSuccessAtMs = 0;
    std::optional<QString> pushSyncLastError;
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
    TimesById receiptReEmitAtMs;
    bool readReceiptReconcileRunning = false;
    int64_t readReceiptReconcileAtMs = 0;
    TimesById receiptReconcileEmittedAtMs;
};

struct SendState {
    int64_t recipientDevicesListedAtMs = 0;
    TimesById pendingNoDeviceRetryAtMs;
    CountsById pendingNoDeviceAttempts;
    QSet<QString> resendUndeliveredRunning;
    TimesById resendUndeliveredAtMs;
    QSet<QString> scheduledGroupFiring;
    CountsById scheduledGroupAttempts;
    bool scheduledGroupSweepRunning = false;
    QSet<QString> scheduledDirectFiring;
    CountsById scheduledDirectAttempts;
    bool scheduledDirectSweepRunning = false;
    bool heldScheduledRefreshRunning = false;
    // Whether any parked no-device send waits (the send family keeps the
    // parked rows themselves).
    bool pendingNoDeviceWaiting = false;
};

struct ReceiveState {
    TimesById deviceProfileWarmAtMs;
    CountsById decryptBudget;
    TimesById epochAheadFirstAtMs;
    CountsById epochAheadCount;
    TimesById epochAheadLastAtMs;
    CountsById epochAheadStreak;
    TimesById lastInboundAtMs;
};

struct DeviceState {
    TimesById verificationRefreshAtMs;
    QSet<QString> knownOwnDeviceIds;
    // Newest first for requests made here ("desktop_link_requests_v1").
    QList<DesktopLinkRequest> desktopLinkRequests;
    TimesById recipientDevicesFetchAtMs;
    QSet<QString> staleDeviceSetPeers;
    TimesById deviceSetRefreshAtMs;
    TimesById peerDeviceLearnAtMs;
    TimesById peerDeviceRefreshAtMs;
    TimesById contactDevicesRefreshAtMs;
    QHash<QString, bool> contactDevicesRefreshInFlight;
    TimesById deviceStatusCachedAtMs;
    TimesById handshakeRejectRefreshAtMs;
    TimesById newSenderDeviceRefreshAtMs;
};

struct RecoveryState {
    bool quarantineSweepRunning = false;
    TimesById healThrottle;
    CountsById sessionResetCauseCounts;
    bool convergenceBackstopEnabled = true;
    bool senderConvergenceRunning = false;
    int64_t healGateOpenedAtMs = 0; // construction time
    int64_t healGateDrainedAtMs = 0;
    bool healThrottleLoaded = false;
    bool disappearingSweepRunning = false;
    bool roomConvergenceRunning = false;
    int64_t roomConvergenceAtMs = 0;
    int64_t senderConvergenceAtMs = 0;
    bool nackEnabled = true;
    TimesById nackSentAtMs;
    TimesById nackReceivedAtMs;
    TimesById convergenceAtMs;
    TimesById sessionConfirmPingAtMs;
    QSet<QString> sessionResetPending;
    int64_t outboxStuckCheckAtMs = 0;
    TimesById outboxStuckAtMs;
    TimesById outboxStuckSeenAtMs;
    TimesById bundleRevalidateAtMs;
    int64_t bundleRevalidateTickAtMs = 0;
    TimesById silenceRecoveryAtMs;
    int64_t silenceRecoverySweepAtMs = 0;
    QSet<QString> quarantineReplayRunningFor;
    bool dbRecoveryRunning = false;
    bool quarantineReplayAllRunning = false;
    CountsById recoveryFailures;
    int64_t nackHousekeepingAtMs = 0;
};

struct RoomState {
    TimesById roomKeyRequestAtMs;
    CountsById roomKeyRequestCount;
    TimesById roomKeyWireSeenAtMs;
    TimesById roomAvatarRefreshAtMs;
    TimesById roomMemberReconcileAtMs;
    QSet<QString> pinResendDone;
    QSet<QString> topicResendDone;
};

struct CallBookkeeping {
    int64_t iceConfigFetchedAtMs = 0;
    TimesById recentCallSignalIds;
    TimesById recentRoomCallMediaSignalIds;
    TimesById inviteTargetFetchAtMs;
    int64_t callPriorityUntilMs = 0;
};

struct TypingState {
    TimesById typingUntilMs;
    QHash<QString, QString> typingProfileId;
    QHash<QString, TimesById> typingProfiles;
    TimesById typingDroppedAtMs;
};

struct UploadState {
    QSet<QString> uploadWorkersRunning;
    QHash<QString, QString> durableUploadSignatures;
};

struct AttachmentState {
    QString downloadPartTag; // 8 characters of a fresh UUID, set at construction
    QSet<QString> prefetchInFlight;
    int64_t prefetchRunning = 0;
    bool attachmentCachePruneRunning = false;
    int64_t attachmentCachePrunedAtMs = 0;
    bool scrubCopySweepDone = false;
};

struct StickerState {
    bool stickerCatalogSyncInFlight = false;
    int64_t stickerCatalogSyncedAtMs = 0;
    QSet<QString> stickerPacksBusy;
    bool stickerPacksInMemory = false;
    int64_t stickerCatalogSyncDueAtMs = 0; // construction time
    QSet<QString> stickerPackFetches;
    CountsById stickerPackChunksReceived;
    CountsById stickerPackChunksTotal;
    TimesById stickerPackRequestAnsweredAtMs;
    TimesById stickerPackLastChunkAtMs;
    QSet<QString> stickerPackPreviewRequests;
};

struct HistoryTransferState {
    TimesById peerHistoryInFlight;
    int64_t peerHistoryAppliedCount = 0;
    int64_t peerHistoryGroupMetaCount = 0;
    int64_t peerHistoryLastChunkAtMs = 0;
};

struct CacheState {
    int64_t listCacheInvalidatedAtMs = 0;
    bool listCacheSelfEmit = false;
    // Whether a conversation list is cached (the conversation family keeps
    // the rows).
    bool listConversationsCached = false;
    int64_t listConversationsCachedAtMs = 0;
    int64_t conversationsLoadedAtMs = 0;
    bool deadChatCleanupDone = false;
    QHash<QString, QSet<QString>> editedPayloadIds;
    CountsById convoPreviewEpochs;
    QHash<QString, bool> deleteForAllAuthorized;
    QHash<QString, QString> searchMatchesCache;
    TimesById markReadAtMs;
};

struct SafeBackupState {
    bool autoSafeBackupRunning = false;
};

struct SupportState {
    int64_t supportUnread = 0;
    bool supportAwaitingReply = false;
};

} // namespace quorvell
