// Start-up, local phase: preferences, identity, interface settings, keychain,
// the encrypted store and what is loaded from it. Nothing here needs the
// network.

#include "app/app_controller.h"
#include "app/app_runtime_lifecycle.h"
#include "app/app_util_p.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "crypto/content_crypto_provider.h"
#include "diagnostics/identity_journal.h"
#include "diagnostics/short_reason.h"
#include "security/keychain_accessibility_migration.h"
#include "security/secure_secrets.h"
#include "session/account_session.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "transport/keys_client.h"
#include "version/onboarding_state.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace quorvell {

using app_util::freshUuid;
using app_util::trimmedNonEmpty;

namespace {

const QString kTestProfileId = QStringLiteral("desktop-test-id");
const QString kTestDeviceId = QStringLiteral("desktop-test-device");

// A boolean notification preference under its current key, else under its
// legacy key (then copied to the current key), else the default.
bool readNotifBoolCompat(PreferencesStore& prefs, bool fallback, const QString& key, const QString& legacyKey)
{
    if (auto v = prefs.getBool(key)) {
        return *v;
    }
    if (auto legacy = prefs.getBool(legacyKey)) {
        prefs.setBool(key, *legacy);
        return *legacy;
    }
    return fallback;
}

QString text(PreferencesStore& prefs, const char* key, const QString& fallback = QString())
{
    return prefs.getString(QString::fromLatin1(key)).value_or(fallback);
}

std::optional<QString> optText(PreferencesStore& prefs, const char* key)
{
    return prefs.getString(QString::fromLatin1(key));
}

bool flag(PreferencesStore& prefs, const char* key, bool fallback)
{
    return prefs.getBool(QString::fromLatin1(key)).value_or(fallback);
}

int64_t integer(PreferencesStore& prefs, const char* key, int64_t fallback)
{
    return prefs.getInt(QString::fromLatin1(key)).value_or(fallback);
}

// Trims, folds line breaks and tabs into blanks, collapses blank runs and
// keeps at most 140 characters.
QString sanitizeProfileBio(const QString& bio)
{
    static const QRegularExpression blanks(QStringLiteral("[\\r\\n\\t ]+"));
    return bio.trimmed().replace(blanks, QStringLiteral(" ")).left(140);
}

std::optional<QString> nonEmptyTrimmed(const std::optional<QString>& value)
{
    if (!value || value->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return value->trimmed();
}

std::optional<QString> existingFilePath(const std::optional<QString>& path)
{
    const auto p = nonEmptyTrimmed(path);
    if (!p) {
        return std::nullopt;
    }
    const QFileInfo info(*p);
    return info.isFile() && info.size() > 0 ? p : std::nullopt;
}

// The entries trimmed, without empty ones and duplicates, that name existing
// files, in their order.
QStringList cleanupExistingPaths(const QStringList& list)
{
    QStringList out;
    for (const QString& s : list) {
        const QString t = s.trimmed();
        if (!t.isEmpty() && !out.contains(t) && QFileInfo(t).isFile()) {
            out << t;
        }
    }
    return out;
}

bool isSupportedProfileMediaPath(const QString& kind, const QString& path)
{
    const QString ext = QFileInfo(path.trimmed()).suffix().toLower();
    if (ext.isEmpty()) {
        return false;
    }
    if (kind == u"gallery" || kind == u"backgrounds") {
        return QStringList{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("webp"),
            QStringLiteral("heic"), QStringLiteral("heif")}
            .contains(ext);
    }
    if (kind == u"music") {
        return QStringList{QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("m4a"), QStringLiteral("aac"),
            QStringLiteral("ogg"), QStringLiteral("opus"), QStringLiteral("flac")}
            .contains(ext);
    }
    return false;
}

int64_t nowUs(RuntimeContext& ctx)
{
    return ctx.clock().nowUs();
}

} // namespace

PreferencesStore& AppController::_preferences()
{
    if (!_prefs) {
        _prefs = _ctx.sharedPreferences();
        if (!_prefs) {
            const QString dir = _ctx.paths().applicationSupportDirectory();
            QDir().mkpath(dir);
            _prefs = std::make_shared<PreferencesStore>(dir + QStringLiteral("/preferences.json"));
            _ctx.setPreferences(_prefs);
        }
    }
    return *_prefs;
}

void AppController::_startupMark(const QString& phase)
{
    if (!_startup.stopwatchRunning) {
        return;
    }
    const int64_t elapsedUs = nowUs(_ctx) - _startup.stopwatchStartUs;
    const int64_t ms = std::llround(static_cast<double>(elapsedUs - _startup.lastMarkUs) / 1000.0);
    _startup.lastMarkUs = elapsedUs;
    _startup.phases << phase;
    if (ms >= 20) {
        _startup.traceParts << phase + QLatin1Char('=') + QString::number(ms) + QStringLiteral("ms");
    }
    _ctx.diag().event(QStringLiteral("startup"), phase,
        {{QStringLiteral("ms"), QVariant::fromValue<qint64>(ms)},
            {QStringLiteral("total_ms"),
                QVariant::fromValue<qint64>(std::llround(static_cast<double>(elapsedUs) / 1000.0))}});
}

void AppController::_setAuthFlowState(AuthFlowState state, std::optional<QString> error, std::optional<QString> failure)
{
    _identity.authFlowState = state;
    _identity.authFlowFailure = failure;
    _identity.authFlowError = (failure && !failure->isEmpty()) ? failure : error;
}

bool AppController::_shouldBootstrapAuthenticatedRuntime() const
{
    return AppRuntimeLifecycleCoordinator::shouldBootstrapRuntimeForStartup(
        _identity.desktopAuthRequired, _identity.profileId.value_or(QString()));
}

bool AppController::_canStartAuthenticatedRuntime() const
{
    return AppRuntimeLifecycleCoordinator::canStartAuthenticatedRuntime(_identity.deviceId.value_or(QString()),
        _db != nullptr, _identity.profileId.value_or(QString()), _shouldBootstrapAuthenticatedRuntime());
}

RatchetSessionSwitches& AppController::ratchetSwitches()
{
    return _session->resources().ratchetSwitches;
}

QCoro::Task<void> AppController::bootstrapForBackgroundInbound(std::unique_ptr<ContentCryptoProvider> contentCrypto,
    std::unique_ptr<AppDb> store, QString deviceId, std::unique_ptr<KeysClient> keys,
    std::shared_ptr<PreferencesStore> prefs, QString profileId, std::unique_ptr<RatchetSessionManagerV3> ratchetV3)
{
    _identity.backgroundInboundRuntime = true;
    // The session manager works over the store: it goes first if a store
    // was already held.
    _ratchetV3.reset();
    _db = std::move(store);
    _contentCrypto = std::move(contentCrypto);
    _ratchetV3 = std::move(ratchetV3);
    _keys = std::move(keys);
    _prefs = std::move(prefs);
    _identity.profileId = profileId;
    _identity.deviceId = deviceId;
    // Only this device counts as own here.
    _devices->_forgetKnownOwnDeviceIds();
    std::optional<QString> audience;
    if (_prefs) {
        audience = optText(*_prefs, "settings_privacy_audience_map_v1");
    }
    _settings.privacyAudience = parsePrivacyAudienceMap(audience);
    try {
        co_await _initLocalNotifications();
    } catch (...) {
    }
}

QCoro::Task<void> AppController::init()
{
    QPointer<AppController> self(this);
    _startup.stopwatchRunning = true;
    _startup.stopwatchStartUs = nowUs(_ctx);
    _startup.lastMarkUs = 0;
    _startup.traceParts.clear();
    _startup.phases.clear();
    _ctx.diag().event(QStringLiteral("startup"), QStringLiteral("begin"));

    co_await _runLocalPhase();
    if (!self) {
        co_return;
    }
    // The session's network phase, then the connectivity service's.
    _session->startNetwork();
    co_await _connectivity->_startNetworkPhase(_preferences());
    if (!self) {
        co_return;
    }
    co_await _finishStartup();
}

QCoro::Task<void> AppController::_runLocalPhase()
{
    QPointer<AppController> self(this);
    PreferencesStore& prefs = _preferences();
    _startupMark(QStringLiteral("prefs"));

    _ctx.diag().event(QStringLiteral("lifecycle"), QStringLiteral("i4_flags"),
        {{QStringLiteral("reactive_reset_gate"), true}, {QStringLiteral("keep_session_on_prune"), true},
            {QStringLiteral("resend_on_reset"), true}, {QStringLiteral("min_consec"), 3}});
    // The session's services take their local phase before anything is
    // opened (the configuration logs its defaults and settles the
    // compare-and-swap switch).
    _session->startLocal();
    if (!prefs.containsKey(QStringLiteral("install_sentinel_v1"))) {
        prefs.setBool(QStringLiteral("install_sentinel_v1"), true);
    }
    for (const QString& peer : trimmedNonEmpty(
             prefs.getStringList(QStringLiteral("quorvell_session_reset_pending_v1")).value_or(QStringList()))) {
        _recovery.sessionResetPending.insert(peer);
    }
    if (auto pending = optText(prefs, "pending_startup_warning_v1"); pending && !pending->isEmpty()) {
        _service.startupWarning = *pending;
        prefs.remove(QStringLiteral("pending_startup_warning_v1"));
    }

    co_await _security->init(_prefs);
    if (!self) {
        co_return;
    }
    _startupMark(QStringLiteral("security"));
    detach(_transportPaths->_initTransportPaths(), &_ctx.diag(), "init_transport_paths");
    _startupMark(QStringLiteral("transport"));
    _devices->_loadDesktopLinkRequestsFromPrefs(prefs);
    co_await _initLocalNotifications();
    if (!self) {
        co_return;
    }
    _foreground->_startConnectivityReconnectWatcher();
    _foreground->_startDesktopPowerWakeWatcher();
    _settings.appHapticsEnabled
        = readNotifBoolCompat(prefs, true, QStringLiteral("app_haptics_v1"), QStringLiteral("settings_app_haptics_v1"));

    co_await _loadIdentity(prefs);
    if (!self) {
        co_return;
    }
    _settingsService->_loadInterfaceSettings(prefs);
    _loadProfileSettings(prefs);

    co_await _applyServerBindingAtStartup(prefs);
    if (!self) {
        co_return;
    }

    co_await _openStoreForStartup();
    if (!self) {
        co_return;
    }
    // The store's own devices join the known set; envelopes that claim
    // this device as sender leave the quarantine.
    co_await _devices->_loadKnownOwnDeviceIdsFromDb();
    if (!self) {
        co_return;
    }
    detach(_devices->_purgeSelfQuarantine(), &_ctx.diag(), "purge_self_quarantine");
}

QCoro::Task<void> AppController::_loadIdentity(PreferencesStore& prefs)
{
    QPointer<AppController> self(this);
    const auto storedProfile = optText(prefs, kProfileIdKey);
    const auto storedDevice = optText(prefs, kDeviceIdKey);
    if (storedProfile.value_or(QString()) == kTestProfileId || storedDevice.value_or(QString()) == kTestDeviceId) {
        co_await IdentityJournal::recordProfileIdCleared(_ctx.paths(), QStringLiteral("desktop_mock_state_scrub"), true,
            _ctx.clock().nowMs(), storedDevice, storedProfile);
        if (!self) {
            co_return;
        }
        prefs.remove(QString::fromLatin1(kProfileIdKey));
        prefs.remove(QString::fromLatin1(kDeviceIdKey));
        prefs.setBool(QStringLiteral("desktop_auth_required_after_logout_v1"), true);
        for (const QString& key : prefs.keys()) {
            if (key.startsWith(QStringLiteral("keys_published_v1"))) {
                prefs.remove(key);
            }
        }
        for (const char* key : {"last_keys_publish_at_ms_v1", "last_meta_publish_at_ms_v1",
                 "last_meta_refresh_at_ms_v1", "server_binding_v1", "relay_next_seq", "desktop_link_requests_v1"}) {
            prefs.remove(QString::fromLatin1(key));
        }
        // The requests were read before the scrub: read them again (none
        // now), so that a later save does not write them back.
        _devices->_loadDesktopLinkRequestsFromPrefs(prefs);
        co_await resetOnboardingComplete(prefs);
        if (!self) {
            co_return;
        }
    }

    // The stored id is used as it is; only an absent or blank one is replaced.
    QString deviceId = text(prefs, kDeviceIdKey);
    if (deviceId.trimmed().isEmpty()) {
        _identity.deviceIdMintedThisLaunch = true;
        deviceId = freshUuid();
    }
    _identity.deviceId = deviceId;
    prefs.setString(QString::fromLatin1(kDeviceIdKey), deviceId);
    if (_identity.deviceIdMintedThisLaunch) {
        _ctx.diag().event(QStringLiteral("identity"), QStringLiteral("device_id_minted"),
            {{QStringLiteral("did"), DiagLog::pfx(deviceId)}});
    }
    _identity.profileId = optText(prefs, kProfileIdKey);
    _identity.desktopAuthRequired = flag(prefs, "desktop_auth_required_after_logout_v1", false);
    if (!AppRuntimeLifecycleCoordinator::isServerBackedProfileId(_identity.profileId.value_or(QString()))
        && _identity.profileId) {
        // A profile that exists only on this computer is not kept across starts.
        co_await IdentityJournal::recordProfileIdCleared(_ctx.paths(), QStringLiteral("desktop_local_only_scrub"),
            false, _ctx.clock().nowMs(), _identity.deviceId, _identity.profileId);
        if (!self) {
            co_return;
        }
        _identity.profileId.reset();
        prefs.remove(QString::fromLatin1(kProfileIdKey));
    }
    _devices->_resetKnownOwnDeviceIds(deviceId, prefs);
    _setAuthFlowState(AppRuntimeLifecycleCoordinator::initialAuthFlowState(
        _identity.desktopAuthRequired, _identity.profileId.value_or(QString())));
}

void AppController::_loadProfileSettings(PreferencesStore& prefs)
{
    ProfilePublishState& p = _profilePublish;
    p.myNickname = text(prefs, "my_nickname_v1");
    p.myBio = sanitizeProfileBio(text(prefs, "settings_account_bio_v1"));
    p.myFrameId = nonEmptyTrimmed(optText(prefs, "quorvell_my_frame_id"));
    p.myEmojiStatus = optText(prefs, "quorvell_my_emoji_status");
    _startupMark(QStringLiteral("media_rebase"));
    p.myCoverId = nonEmptyTrimmed(optText(prefs, "quorvell_my_cover_id"));
    p.myCoverImagePath = optText(prefs, "quorvell_my_cover_image_path");
    p.myCoverVideoPath = optText(prefs, "quorvell_my_cover_video_path");

    p.myAvatarPath = optText(prefs, "my_avatar_path_v1");
    p.myAvatarVideoPath = optText(prefs, "my_avatar_video_path_v1");
    p.profileIconAssetPath = optText(prefs, "profile_icon_asset_path_v1");
    p.myAvatarOriginalPath = existingFilePath(optText(prefs, "my_avatar_original_path_v1"));
    p.profileAvatarGradientIndex = integer(prefs, "profile_avatar_gradient_index_v1", 0);
    p.profileAvatarIconScale = prefs.getDouble(QStringLiteral("profile_avatar_icon_scale_v1")).value_or(1.0);
    _startupMark(QStringLiteral("profile_icon"));

    _support.supportUnread = integer(prefs, "support_unread_v1", 0);
    _support.supportAwaitingReply = flag(prefs, "support_awaiting_reply_v1", false);
    _startupMark(QStringLiteral("support_badge"));

    bool filtered = false;
    auto mediaList = [&](const char* key, const QString& kind) {
        const QStringList stored = prefs.getStringList(QString::fromLatin1(key)).value_or(QStringList());
        QStringList kept;
        for (const QString& path : cleanupExistingPaths(stored)) {
            if (isSupportedProfileMediaPath(kind, path)) {
                kept << path;
            }
        }
        filtered = filtered || kept != stored;
        return kept;
    };
    p.profileGalleryPaths = mediaList("profile_gallery_paths_v1", QStringLiteral("gallery"));
    p.profileBackgroundPaths = mediaList("profile_background_paths_v1", QStringLiteral("backgrounds"));
    p.profileMusicPaths = mediaList("profile_music_paths_v1", QStringLiteral("music"));
    if (filtered) {
        prefs.setStringList(QStringLiteral("profile_gallery_paths_v1"), p.profileGalleryPaths);
        prefs.setStringList(QStringLiteral("profile_background_paths_v1"), p.profileBackgroundPaths);
        prefs.setStringList(QStringLiteral("profile_music_paths_v1"), p.profileMusicPaths);
    }
}

QCoro::Task<void> AppController::_openStoreForStartup()
{
    QPointer<AppController> self(this);
    SecureSecrets secrets = SecureSecrets::create(_ctx);
    _startupMark(QStringLiteral("secrets_presence"));

    try {
        KeychainAccessibilityMigration migration(_ctx);
        const int moved = co_await migration.run();
        if (!self) {
            co_return;
        }
        _startupMark(QStringLiteral("db_migration"));
        if (moved > 0) {
            const int left = co_await migration.remainingLegacyCount();
            if (!self) {
                co_return;
            }
            _ctx.diag().event(QStringLiteral("keychain"), QStringLiteral("migrated_to_this_device"),
                {{QStringLiteral("keys"), moved}, {QStringLiteral("left"), left}});
        }
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        _ctx.diag().event(QStringLiteral("keychain"), QStringLiteral("migration_failed"),
            {{QStringLiteral("reason"), classifyShortReason(e)}});
    }

    const bool existed = co_await AppDb::localDatabaseExists(_ctx);
    if (!self) {
        co_return;
    }
    co_await _openStoreWithRecovery(secrets, existed);
    if (!self) {
        co_return;
    }

    const bool restored = co_await _restoreQuarantinedDatabaseIfLocalIsEmpty(secrets);
    if (!self) {
        co_return;
    }
    if (AppDb::consumeQuarantinedExistingDbDuringOpen(_ctx) && !_identity.stateLossReasonThisLaunch) {
        _identity.stateLossReasonThisLaunch = QStringLiteral("db_corrupt");
    }
    if (restored) {
        _identity.stateLossReasonThisLaunch.reset();
    }
    if (_identity.stateLossReasonThisLaunch) {
        _ctx.diag().event(QStringLiteral("i1"), QStringLiteral("state_loss"),
            {{QStringLiteral("path"), *_identity.stateLossReasonThisLaunch},
                {QStringLiteral("did"), DiagLog::pfx(_identity.deviceId.value_or(QString()))}});
    }

    co_await _reconcileDbIdentityStamp();
    if (!self) {
        co_return;
    }
    _startupMark(QStringLiteral("db_open"));
    co_await _initContentCrypto(secrets);
    if (!self) {
        co_return;
    }
    _startupMark(QStringLiteral("content_crypto"));
    _startupMark(QStringLiteral("own_devices"));
    try {
        co_await _delivery->_loadPendingNoDeviceSendFromDb();
        co_await _reliability->_loadSessionResetRetryQueue();
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("send"), QStringLiteral("no_device_queue_load_failed"),
            {{QStringLiteral("reason"), classifyShortReason(e)}});
    }
    if (!self) {
        co_return;
    }

    if (_db) {
        auto amnesty = [](QPointer<AppController> self, AppDb* db, int64_t nowMs) -> QCoro::Task<void> {
            int healed = 0;
            try {
                healed = co_await db->kv().resendBudgetAmnestyOnce(nowMs);
            } catch (...) {
                co_return;
            }
            if (self && healed > 0) {
                self->_ctx.diag().event(QStringLiteral("send"), QStringLiteral("resend_budget_amnesty"),
                    {{QStringLiteral("healed"), healed}});
            }
        };
        detach(amnesty(self, _db.get(), _ctx.clock().nowMs()), &_ctx.diag(), "resend_budget_amnesty");
    }
    _startupMark(QStringLiteral("sticker_catalog"));
    _startupMark(QStringLiteral("chat_folders"));
    if (_db) {
        // What a restore or a sync bundle left for this store, then stored
        // picture paths rebound to this installation's files.
        co_await _accountBackup->_importPendingSafeBackupIfAny();
        if (!self) {
            co_return;
        }
        auto rebase = [](QPointer<AppController> self, AccountBackupService* backup, AppDb* db) -> QCoro::Task<void> {
            const int64_t rows = co_await backup->_rebaseRestoredImagePaths(*db);
            if (self && rows > 0) {
                self->_ctx.diag().event(QStringLiteral("backup"), QStringLiteral("image_paths_rebased"),
                    {{QStringLiteral("rows"), static_cast<qlonglong>(rows)}});
                self->_raiseChange(kConversationsChange);
            }
        };
        detach(rebase(self, _accountBackup, _db.get()), &_ctx.diag(), "rebase_restored_image_paths");
    }
    _startupMark(QStringLiteral("backup_import"));

    co_await _purgeResidualDemoDataIfDisabled(_preferences());
    if (!self) {
        co_return;
    }
    _startupMark(QStringLiteral("demo_purge"));
}

QCoro::Task<void> AppController::_finishStartup()
{
    _startupMark(QStringLiteral("transport"));
    const int64_t totalMs = std::llround(static_cast<double>(nowUs(_ctx) - _startup.stopwatchStartUs) / 1000.0);
    _ctx.diag().event(QStringLiteral("startup"), QStringLiteral("init_done"),
        {{QStringLiteral("total_ms"), QVariant::fromValue<qint64>(totalMs)}});
    _startup.readyAtMs = _ctx.clock().nowMs();
    _startup.traceParts << QStringLiteral("ИТОГО=") + QString::number(totalMs) + QStringLiteral("ms");
    _startup.stopwatchRunning = false;
    _raiseChange(kStartupChange);
    co_return;
}

} // namespace quorvell
