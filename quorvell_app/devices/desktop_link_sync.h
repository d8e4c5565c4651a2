#pragma once

// The phone's two answers to a link request, read from their attachments:
// the link decision (a refusal) and the sync bundle that hands the account
// over. Reading, validating and matching them is plain logic; applying a
// bundle goes through DesktopLinkSyncBundleApplier, whose operations the
// controller binds, so that it runs without one in tests.

#include "core/json.h"
#include "core/secret.h"
#include "devices/desktop_link_failure.h"
#include "devices/desktop_link_flow.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace quorvell {

class PreferencesStore;

namespace desktop_link_mime {
inline constexpr const char* kDecision = "application/x-quorvell-device-link-decision-v1";
inline constexpr const char* kSync = "application/x-quorvell-device-sync-v1";
} // namespace desktop_link_mime

// The phone's decision on a request; only "rejected" has an effect.
struct DesktopLinkDecision {
    QString requestId;
    QString requestNonce;
    QString targetProfileId;
    QString targetDeviceId;
    QString decision; // lower case

    // None for a JSON value that is not an object; throws
    // DesktopLinkStateError for a known key of another type than text.
    static std::optional<DesktopLinkDecision> fromJson(const Json& value);
};

struct DesktopLinkSyncPayload {
    QString requestId;
    QString requestNonce;
    QString targetProfileId;
    QString targetDeviceId;
    QString profileId;
    QString profileSecretB64;
    QString cryptoKeyB64;
    QString serverBinding;
    QString senderDeviceId;
    std::optional<Json> settings;
    std::optional<Json> pendingImport;
    std::optional<Json> filesB64ByRelativePath;

    // Throws DesktopLinkFailure (the invalid-payload failure with the
    // failing check as its cause).
    void validateForSyncApply() const;

    // None when the value is no object, a required field is empty or the
    // validation fails; lastParseError() says why. A known text field of
    // another JSON type throws DesktopLinkStateError.
    static std::optional<DesktopLinkSyncPayload> tryParseDecoded(const Json& decoded);
    // The reason of this thread's last failed parse, for diagnostics.
    static QString lastParseError();

    // The files as (relative path, standard base64), in the bundle's order.
    std::vector<std::pair<QString, QString>> files() const;
};

struct DesktopLinkDecisionHandlingResult {
    bool handled = false;
    std::optional<qsizetype> index;
    std::optional<DesktopLinkRequest> updatedRequest;
    std::optional<DesktopLinkFailure> failure;
};

struct DesktopLinkSyncValidationResult {
    std::optional<qsizetype> index;
    std::optional<DesktopLinkRequest> request;
    std::optional<DesktopLinkFailure> failure;
    std::optional<DesktopLinkRequest> updatedRequest; // only an expired request
};

struct DesktopLinkSyncApplyPreparationResult {
    QList<DesktopLinkRequest> requests;
    std::optional<qsizetype> index;
    std::optional<DesktopLinkSyncPayload> payload;
    std::optional<DesktopLinkFailure> failure;
    bool didMutate = false;

    bool canApply() const { return index && payload && !failure; }
};

struct DesktopLinkSyncApplyResult {
    QList<DesktopLinkRequest> requests;
    QString nextDeviceId;
};

namespace desktop_link_sync {
// Pure rules of the state machine for the phone's answers.
DesktopLinkDecisionHandlingResult resolveDecision(const QString& currentDeviceId, const QString& currentProfileId,
    const QString& decision, const QString& requestId, const QString& requestNonce,
    const QList<DesktopLinkRequest>& requests, const QString& targetDeviceId, const QString& targetProfileId);
DesktopLinkSyncValidationResult validateSyncRequest(const QString& currentDeviceId, const QString& currentProfileId,
    int64_t nowMs, const QString& requestId, const QString& requestNonce, const QList<DesktopLinkRequest>& requests,
    const QString& targetDeviceId, const QString& targetProfileId);
DesktopLinkSyncApplyPreparationResult prepareSyncApply(const QString& currentDeviceId, const QString& currentProfileId,
    int64_t nowMs, const std::optional<DesktopLinkSyncPayload>& payload, const QList<DesktopLinkRequest>& requests);
} // namespace desktop_link_sync

// Rewrites this computer's identity and settings from a sync bundle. The new
// state is staged and swapped in at the end: the store's files are set
// aside rather than deleted, and the preferences and secrets the bundle
// replaces are kept, so that a failure at any step puts the previous
// identity back before the error reaches the caller.
struct DesktopLinkSyncBundleApplier {
    std::function<QCoro::Task<void>()> stopRuntime;
    // The store's files moved aside; put back; deleted once the swap is done.
    std::function<QCoro::Task<void>()> setAsideLocalDatabaseFiles;
    std::function<QCoro::Task<void>()> restoreLocalDatabaseFiles;
    std::function<QCoro::Task<void>()> discardLocalDatabaseFiles;
    // Relative path -> standard base64, written below the documents folder.
    std::function<QCoro::Task<void>(std::vector<std::pair<QString, QString>>)> restoreSafeBackupFiles;
    // True when the import was applied.
    std::function<QCoro::Task<bool>(Json)> tryApplyPendingSafeImport;
    std::function<QCoro::Task<std::optional<QString>>(QString profileId)> getProfileSecret;
    std::function<QCoro::Task<void>(QString profileId, QString secretB64)> setProfileSecret;
    std::function<QCoro::Task<void>(QString profileId)> deleteProfileSecret;
    std::function<QCoro::Task<std::optional<SecretBuffer>>()> getCryptoKey;
    std::function<QCoro::Task<void>(QString keyB64)> setCryptoKey;
    std::function<QCoro::Task<void>(SecretBuffer key)> restoreCryptoKey;
    std::function<QCoro::Task<void>()> deleteCryptoKey;
    std::function<QCoro::Task<void>(QString profileId, QString deviceId, std::optional<QString> profileSecretB64)>
        deleteDeviceRegistration;
    std::function<QCoro::Task<void>(QString profileId, QString deviceId)> deleteDeviceKeys;

    QCoro::Task<DesktopLinkSyncApplyResult> apply(QList<DesktopLinkRequest> requests, QString nextDeviceId,
        QString previousDeviceId, QString previousProfileId, DesktopLinkSyncPayload payload,
        PreferencesStore& prefs) const;
};

namespace desktop_link_pref {
inline constexpr const char* kProfileId = "profile_id";
inline constexpr const char* kDeviceId = "device_id";
inline constexpr const char* kServerBinding = "server_binding_v1";
inline constexpr const char* kRelayNextSeq = "relay_next_seq";
inline constexpr const char* kPendingSafeImport = "pending_safe_import_v1";
inline constexpr const char* kKeysPublishedPrefix = "keys_published_v1";
inline constexpr const char* kMyNickname = "my_nickname_v1";
} // namespace desktop_link_pref

} // namespace quorvell
