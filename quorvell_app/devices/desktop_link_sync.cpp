#include "devices/desktop_link_sync.h"

#include "backup/restore_payload_validation.h"
#include "core/preferences_store.h"
#include "core/text.h"
#include "security/secure_secrets.h"
#include "session/identity_swap_staging.h"

#include <memory>
#include <typeinfo>

namespace quorvell {

namespace {

const QString kLinkPayloadLabel = QStringLiteral("Desktop sync payload");

// The reason of the last failed bundle parse, per thread (diagnostics only).
thread_local QString tLastParseError;

// A text key: absent or null is empty; another JSON type is an error.
QString linkAnswerText(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        throw DesktopLinkStateError(
            QStringLiteral("link answer field ") + toQString(key) + QStringLiteral(" is not text"));
    }
    return toQString(v->get_ref<const std::string&>()).trimmed();
}

std::optional<Json> linkAnswerValue(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    return v == nullptr ? std::nullopt : std::optional<Json>(*v);
}

[[noreturn]] void invalidPayload(const QString& what)
{
    throw DesktopLinkStateError(QStringLiteral("Desktop sync payload invalid ") + what);
}

void requireNotBlank(const QString& value, const char* key)
{
    if (value.trimmed().isEmpty()) {
        throw DesktopLinkStateError(QStringLiteral("Desktop sync payload missing ") + QLatin1String(key));
    }
}

struct LinkBoolSetting {
    const char* key;
    const char* pref;
};
constexpr LinkBoolSetting kLinkBoolSettings[] = {
    {"dark_mode", "dark_mode_v1"},
    {"block_unverified", "block_unverified_v1"},
    {"share_nickname_in_qr", "share_nickname_in_qr_v1"},
};
constexpr LinkBoolSetting kLinkPathSettings[] = {
    {"profile_gallery_paths", "profile_gallery_paths_v1"},
    {"profile_background_paths", "profile_background_paths_v1"},
    {"profile_music_paths", "profile_music_paths_v1"},
};

void validateLinkSettings(const Json& settings)
{
    if (!settings.is_object()) {
        invalidPayload(QStringLiteral("settings"));
    }
    for (const auto& s : kLinkBoolSettings) {
        const Json* v = json::member(settings, s.key);
        if (v != nullptr && !v->is_boolean()) {
            invalidPayload(QLatin1String(s.key));
        }
    }
    if (const Json* v = json::member(settings, "my_nickname"); v != nullptr && !v->is_string()) {
        invalidPayload(QStringLiteral("my_nickname"));
    }
    for (const auto& s : kLinkPathSettings) {
        const Json* v = json::member(settings, s.key);
        if (v == nullptr) {
            continue;
        }
        bool ok = v->is_array();
        if (ok) {
            for (const Json& e : *v) {
                ok = ok && e.is_string();
            }
        }
        if (!ok) {
            invalidPayload(QLatin1String(s.key));
        }
    }
}

void validateLinkPendingImport(const Json& pending)
{
    const auto bad = [] { invalidPayload(QStringLiteral("pending_import")); };
    if (!pending.is_object()) {
        bad();
    }
    if (const Json* contacts = json::member(pending, "contacts")) {
        if (!contacts->is_array()) {
            bad();
        }
        for (const Json& c : *contacts) {
            const Json* pid = c.is_object() ? json::member(c, "profile_id") : nullptr;
            if (pid == nullptr || !pid->is_string()
                || toQString(pid->get_ref<const std::string&>()).trimmed().isEmpty()) {
                bad();
            }
            const Json* name = json::member(c, "display_name");
            if (name != nullptr && !name->is_null() && !name->is_string()) {
                bad();
            }
        }
    }
    if (const Json* blocked = json::member(pending, "blocked_profiles")) {
        if (!blocked->is_array()) {
            bad();
        }
        for (const Json& b : *blocked) {
            if (!b.is_string() || toQString(b.get_ref<const std::string&>()).trimmed().isEmpty()) {
                bad();
            }
        }
    }
    validateSafeBackupDbSnapshot(json::member(pending, "db_snapshot"), kLinkPayloadLabel);
}

void checkedWrite(bool ok, const QString& key)
{
    if (!ok) {
        throw DesktopLinkStateError(QStringLiteral("preference write failed: ") + key);
    }
}

} // namespace

// ---- Decision ----

std::optional<DesktopLinkDecision> DesktopLinkDecision::fromJson(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    DesktopLinkDecision d;
    d.requestId = linkAnswerText(value, "request_id");
    d.requestNonce = linkAnswerText(value, "request_nonce");
    d.targetProfileId = linkAnswerText(value, "target_profile_id");
    d.targetDeviceId = linkAnswerText(value, "target_device_id");
    d.decision = linkAnswerText(value, "decision").toLower();
    return d;
}

// ---- Sync payload ----

void DesktopLinkSyncPayload::validateForSyncApply() const
{
    try {
        requireNotBlank(requestId, "request_id");
        requireNotBlank(requestNonce, "request_nonce");
        requireNotBlank(targetProfileId, "target_profile_id");
        requireNotBlank(targetDeviceId, "target_device_id");
        requireNotBlank(profileId, "profile_id");
        SecureSecrets::validateProfileSecretB64(profileSecretB64);
        SecureSecrets::validateCryptoKeyB64(cryptoKeyB64);
        _validateServerBinding(kLinkPayloadLabel, serverBinding);
        if (settings) {
            validateLinkSettings(*settings);
        }
        if (pendingImport) {
            validateLinkPendingImport(*pendingImport);
        }
        if (filesB64ByRelativePath) {
            if (!filesB64ByRelativePath->is_object()) {
                invalidPayload(QStringLiteral("files_b64_by_relative_path"));
            }
            for (const auto& [path, value] : filesB64ByRelativePath->items()) {
                (void)path;
                if (!value.is_string()) {
                    invalidPayload(QStringLiteral("files_b64_by_relative_path"));
                }
            }
            const auto list = files();
            validateSafeBackupFiles(&list, kLinkPayloadLabel);
        }
    } catch (...) {
        throw desktopLinkFailureFromError(std::current_exception());
    }
}

std::vector<std::pair<QString, QString>> DesktopLinkSyncPayload::files() const
{
    std::vector<std::pair<QString, QString>> out;
    if (!filesB64ByRelativePath || !filesB64ByRelativePath->is_object()) {
        return out;
    }
    for (const auto& [path, value] : filesB64ByRelativePath->items()) {
        if (value.is_string()) {
            out.emplace_back(toQString(path), toQString(value.get_ref<const std::string&>()));
        }
    }
    return out;
}

QString DesktopLinkSyncPayload::lastParseError()
{
    return tLastParseError;
}

std::optional<DesktopLinkSyncPayload> DesktopLinkSyncPayload::tryParseDecoded(const Json& decoded)
{
    tLastParseError.clear();
    if (!decoded.is_object()) {
        tLastParseError = QStringLiteral("raw is not a Map (runtimeType=") + QString::fromLatin1(decoded.type_name())
            + QLatin1Char(')');
        return std::nullopt;
    }
    DesktopLinkSyncPayload p;
    p.requestId = linkAnswerText(decoded, "request_id");
    p.requestNonce = linkAnswerText(decoded, "request_nonce");
    p.targetProfileId = linkAnswerText(decoded, "target_profile_id");
    p.targetDeviceId = linkAnswerText(decoded, "target_device_id");
    p.profileId = linkAnswerText(decoded, "profile_id");
    p.profileSecretB64 = linkAnswerText(decoded, "profile_secret_b64");
    p.cryptoKeyB64 = linkAnswerText(decoded, "crypto_key_b64");
    p.serverBinding = linkAnswerText(decoded, "server_binding");
    p.senderDeviceId = linkAnswerText(decoded, "sender_device_id");

    const std::pair<const char*, const QString*> required[] = {
        {"request_id", &p.requestId},
        {"request_nonce", &p.requestNonce},
        {"target_profile_id", &p.targetProfileId},
        {"target_device_id", &p.targetDeviceId},
        {"profile_id", &p.profileId},
        {"profile_secret_b64", &p.profileSecretB64},
        {"crypto_key_b64", &p.cryptoKeyB64},
        {"server_binding", &p.serverBinding},
    };
    QStringList empty;
    for (const auto& [key, value] : required) {
        if (value->isEmpty()) {
            empty.append(QLatin1String(key));
        }
    }
    if (!empty.isEmpty()) {
        tLastParseError = QStringLiteral("required field(s) empty: ") + empty.join(QLatin1Char(','));
        return std::nullopt;
    }
    p.settings = linkAnswerValue(decoded, "settings");
    p.pendingImport = linkAnswerValue(decoded, "pending_import");
    p.filesB64ByRelativePath = linkAnswerValue(decoded, "files_b64_by_relative_path");
    try {
        p.validateForSyncApply();
    } catch (const DesktopLinkFailure& failure) {
        tLastParseError = failure.cause()
            ? QStringLiteral("validateForSyncApply threw via DesktopLinkFailure → ") + failure.causeText()
            : QStringLiteral("validateForSyncApply threw: ") + describeDesktopLinkError(std::current_exception());
        return std::nullopt;
    }
    return p;
}

// ---- State machine ----

namespace desktop_link_sync {

DesktopLinkDecisionHandlingResult resolveDecision(const QString& currentDeviceId, const QString& currentProfileId,
    const QString& decision, const QString& requestId, const QString& requestNonce,
    const QList<DesktopLinkRequest>& requests, const QString& targetDeviceId, const QString& targetProfileId)
{
    DesktopLinkDecisionHandlingResult result;
    if (requestId.isEmpty() || requestNonce.isEmpty() || targetProfileId != currentProfileId
        || (!targetDeviceId.isEmpty() && targetDeviceId != currentDeviceId)) {
        return result;
    }
    qsizetype index = -1;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        if (requests[i].requestId == requestId) {
            index = i;
            break;
        }
    }
    if (index < 0 || !requests[index].isAwaitingDecision() || requests[index].requestNonce != requestNonce
        || decision != QLatin1String("rejected")) {
        return result;
    }
    result.handled = true;
    result.index = index;
    result.updatedRequest = requests[index].copyWith(desktop_link_status::kRejected);
    result.failure
        = DesktopLinkFailure(QStringLiteral("Sign-in was declined on the primary phone. Generate a new QR to retry."));
    return result;
}

DesktopLinkSyncValidationResult validateSyncRequest(const QString& currentDeviceId, const QString& currentProfileId,
    int64_t nowMs, const QString& requestId, const QString& requestNonce, const QList<DesktopLinkRequest>& requests,
    const QString& targetDeviceId, const QString& targetProfileId)
{
    DesktopLinkSyncValidationResult result;
    const auto fail = [&](const char* message) {
        result.failure = DesktopLinkFailure(QString::fromUtf8(message));
        return result;
    };
    if (targetProfileId != currentProfileId) {
        return fail("Sync bundle target profile mismatch. Regenerate QR and retry.");
    }
    qsizetype index = -1;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        if (requests[i].requestId == requestId) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        return fail("Desktop sync request not found or already expired. Generate a new QR.");
    }
    const DesktopLinkRequest& request = requests[index];
    if (nowMs >= request.expiresAtMs) {
        result.index = index;
        result.request = request;
        result.updatedRequest = request.copyWith(desktop_link_status::kExpired);
        return fail("QR session expired. Generate a new QR and retry.");
    }
    if (!requestNonce.isEmpty() && requestNonce != request.requestNonce) {
        return fail("QR session validation failed (nonce mismatch). Generate a new QR.");
    }
    if (request.targetDeviceId == currentDeviceId && request.status == desktop_link_status::kPending) {
        if (!targetDeviceId.isEmpty() && targetDeviceId != currentDeviceId) {
            return fail("Sync bundle target device mismatch. Regenerate QR and retry.");
        }
        result.index = index;
        result.request = request;
        return result;
    }
    return fail("Sync request state mismatch. Regenerate QR and retry.");
}

DesktopLinkSyncApplyPreparationResult prepareSyncApply(const QString& currentDeviceId, const QString& currentProfileId,
    int64_t nowMs, const std::optional<DesktopLinkSyncPayload>& payload, const QList<DesktopLinkRequest>& requests)
{
    DesktopLinkSyncApplyPreparationResult result;
    result.requests = requests;
    if (!payload) {
        result.failure = DesktopLinkFailure(QStringLiteral("Invalid desktop sync payload. Regenerate QR and retry."));
        return result;
    }
    const auto v = validateSyncRequest(currentDeviceId, currentProfileId, nowMs, payload->requestId,
        payload->requestNonce, requests, payload->targetDeviceId, payload->targetProfileId);
    if (v.updatedRequest && v.index) {
        result.requests[*v.index] = *v.updatedRequest;
        result.index = v.index;
        result.failure = v.failure;
        result.didMutate = true;
        return result;
    }
    if (v.failure || !v.index) {
        result.failure = v.failure;
        return result;
    }
    result.requests[*v.index] = v.request->copyWith(desktop_link_status::kScanned);
    result.index = v.index;
    result.payload = payload;
    result.didMutate = true;
    return result;
}

} // namespace desktop_link_sync

// ---- Apply ----

QCoro::Task<DesktopLinkSyncApplyResult> DesktopLinkSyncBundleApplier::apply(QList<DesktopLinkRequest> requests,
    QString nextDeviceId, QString previousDeviceId, QString previousProfileId, DesktopLinkSyncPayload payload,
    PreferencesStore& prefs) const
{
    // Nothing is touched before the bundle has passed every check.
    payload.validateForSyncApply();
    const auto files = payload.files();

    co_await stopRuntime();

    IdentitySwapStaging staged(prefs);
    const std::optional<QString> previousSecret = co_await getProfileSecret(payload.profileId);
    auto previousKey = std::make_shared<std::optional<SecretBuffer>>(co_await getCryptoKey());
    std::exception_ptr failure;
    try {
        co_await staged.setAsideStore(setAsideLocalDatabaseFiles, restoreLocalDatabaseFiles, discardLocalDatabaseFiles);

        const QString profileId = payload.profileId;
        staged.onRollback([this, profileId, previousSecret]() -> QCoro::Task<void> {
            if (previousSecret) {
                co_await setProfileSecret(profileId, *previousSecret);
            } else {
                co_await deleteProfileSecret(profileId);
            }
        });
        co_await setProfileSecret(payload.profileId, payload.profileSecretB64);
        if (!payload.cryptoKeyB64.isEmpty()) {
            staged.onRollback([this, previousKey]() -> QCoro::Task<void> {
                if (*previousKey) {
                    co_await restoreCryptoKey(std::move(**previousKey));
                } else {
                    co_await deleteCryptoKey();
                }
            });
            co_await setCryptoKey(payload.cryptoKeyB64);
        }
        if (!files.empty()) {
            co_await restoreSafeBackupFiles(files);
        }

        if (payload.settings && payload.settings->is_object()) {
            const Json& settings = *payload.settings;
            for (const auto& s : kLinkBoolSettings) {
                if (const Json* v = json::member(settings, s.key); v != nullptr && v->is_boolean()) {
                    staged.rememberPreference(QLatin1String(s.pref));
                    checkedWrite(prefs.setBool(QLatin1String(s.pref), v->get<bool>()), QLatin1String(s.pref));
                }
            }
            if (const Json* v = json::member(settings, "my_nickname"); v != nullptr && v->is_string()) {
                const QString key = QLatin1String(desktop_link_pref::kMyNickname);
                staged.rememberPreference(key);
                checkedWrite(prefs.setString(key, toQString(v->get_ref<const std::string&>()).trimmed()), key);
            }
            for (const auto& s : kLinkPathSettings) {
                QStringList paths;
                for (const auto& p : json::lenientStringList(settings, s.key)) {
                    const QString trimmed = toQString(p).trimmed();
                    if (!trimmed.isEmpty()) {
                        paths.append(trimmed);
                    }
                }
                staged.rememberPreference(QLatin1String(s.pref));
                checkedWrite(prefs.setStringList(QLatin1String(s.pref), paths), QLatin1String(s.pref));
            }
        }

        const QString pendingKey = QLatin1String(desktop_link_pref::kPendingSafeImport);
        staged.rememberPreference(pendingKey);
        if (payload.pendingImport && payload.pendingImport->is_object()) {
            // Kept for the new store; dropped below when it applies at once.
            checkedWrite(prefs.setString(pendingKey, toQString(dumpJson(*payload.pendingImport))), pendingKey);
        } else {
            prefs.remove(pendingKey);
        }

        const std::pair<const char*, QString> ids[] = {
            {desktop_link_pref::kProfileId, payload.profileId},
            {desktop_link_pref::kDeviceId, nextDeviceId},
        };
        for (const auto& [key, value] : ids) {
            staged.rememberPreference(QLatin1String(key));
            checkedWrite(prefs.setString(QLatin1String(key), value), QLatin1String(key));
        }
        if (!payload.serverBinding.isEmpty()) {
            staged.rememberPreference(QLatin1String(desktop_link_pref::kServerBinding));
            checkedWrite(prefs.setString(QLatin1String(desktop_link_pref::kServerBinding), payload.serverBinding),
                QLatin1String(desktop_link_pref::kServerBinding));
        }
        staged.rememberPreference(QLatin1String(desktop_link_pref::kRelayNextSeq));
        checkedWrite(prefs.setInt(QLatin1String(desktop_link_pref::kRelayNextSeq), 1),
            QLatin1String(desktop_link_pref::kRelayNextSeq));
        for (const QString& key : prefs.keys()) {
            if (key.startsWith(QLatin1String(desktop_link_pref::kKeysPublishedPrefix))) {
                staged.rememberPreference(key);
                prefs.remove(key);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Put the previous identity back before the error reaches the caller.
        co_await staged.rollback();
        std::rethrow_exception(failure);
    }

    // The new identity is in place: the previous store goes, and what
    // remains is best effort.
    co_await staged.commit();
    if (payload.pendingImport && payload.pendingImport->is_object()) {
        bool applied = false;
        try {
            applied = co_await tryApplyPendingSafeImport(*payload.pendingImport);
        } catch (...) {
            applied = false;
        }
        if (applied) {
            prefs.remove(QLatin1String(desktop_link_pref::kPendingSafeImport));
        }
    }

    auto updated
        = DesktopLinkStateMachine::updateRequestStatus(payload.requestId, requests, desktop_link_status::kApplied);

    if (!previousProfileId.isEmpty() && !previousDeviceId.isEmpty() && previousDeviceId != nextDeviceId) {
        const bool sameProfile = previousProfileId == payload.profileId;
        std::optional<QString> secretForDelete;
        if (sameProfile) {
            secretForDelete = payload.profileSecretB64;
        }
        try {
            co_await deleteDeviceRegistration(previousProfileId, previousDeviceId, secretForDelete);
        } catch (...) {
        }
        if (!sameProfile) {
            try {
                co_await deleteProfileSecret(previousProfileId);
            } catch (...) {
            }
        }
        try {
            co_await deleteDeviceKeys(previousProfileId, previousDeviceId);
        } catch (...) {
        }
    }
    co_return DesktopLinkSyncApplyResult{std::move(updated.requests), nextDeviceId};
}

} // namespace quorvell
