#pragma once

// In-memory bookkeeping of the controller's method families, one struct per
// family. Each family reads and writes its own struct; a fresh controller
// starts from these values and the families reload what they persisted.
// Fields whose value type belongs to a family's own records (parked sends,
// upload jobs, call signals, ...) are added by that family with its types.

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

struct RecoveryState {
    // Loaded from the preferences at start-up for the session-reset family.
    QSet<QString> sessionResetPending;
    bool dbRecoveryRunning = false;
};

struct SupportState {
    int64_t supportUnread = 0;
    bool supportAwaitingReply = false;
};

} // namespace quorvell
