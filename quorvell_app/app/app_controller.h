#pragma once

// The application's central controller: it owns every service in dependency
// order, starts them, keeps them running with its timers, repairs a lost or
// busy store and tears everything down again. One class whose method families
// live in separate files (app_controller_<family>.cpp); its state is grouped
// per family (app_controller_state.h, app_family_state.h).
//
// Lives on the interface thread. Screens hold no services: they call the
// controller and follow changes().

#include "app/app_controller_state.h"
#include "app/app_family_state.h"
#include "app/app_receive_state.h"
#include "app/app_runtime_families_state.h"
#include "app/app_send_state.h"
#include "app/controller_services.h"
#include "app/controller_timer.h"
#include "app/inbound_handoffs.h"
#include "app/interface_presets.h"
#include "config/config_service.h"
#include "core/json_fwd.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "delivery/delivery_host.h"
#include "delivery/delivery_service.h"
#include "inbound/inbound_router.h"
#include "models/link_preview_v1.h"
#include "security/app_security_manager.h"
#include "security/secure_secrets.h"
#include "version/app_locale.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quorvell {

class AccountSession;
class AppDb;
class AppLocalizations;
class ChangeHub;
class ConversationListCache;
class ContentCryptoProvider;
class DecryptWorker;
class KeyBundleSource;
class KeysClient;
class RatchetSessionManagerV1;
class RatchetSessionManagerV3;
struct RatchetSessionSwitches;
class RelayClient;
struct RequestSignature;
struct PendingReceipt;
class ChannelValue;
class NetworkReachability;
class PreferencesStore;
class RuntimeContext;
class ServerConfigRepository;
class E2eEventV1;
class TransportPaths;
struct Change;
struct TransportReport;
struct TransportStatus;
struct DesktopUnauthenticatedModeResult;

class AppController : public QObject, private DeliveryHost {
    Q_OBJECT
public:
    // Periods and pacing of the timers.
    static constexpr int64_t kWatchdogPeriodMs = 3'000;
    static constexpr int64_t kHeartbeatPeriodMs = 10'000;
    static constexpr int64_t kRecoverySweepPeriodMs = 90'000;
    static constexpr int64_t kKeysPulsePeriodMs = 21'600'000;
    static constexpr int64_t kReconnectKickDelayMs = 350;
    static constexpr int64_t kForegroundLeaseMs = 30'000;

    // The topics the controller raises on the runtime's change hub.
    // "settings:<preference key>" for each stored setting a setter changed.
    static constexpr const char* kSettingsChange = "settings";
    // The service state: key server and relay health, the start-up warning.
    static constexpr const char* kServiceChange = "service";
    // Start-up finished.
    static constexpr const char* kStartupChange = "startup";
    // The lock manager's state.
    static constexpr const char* kLockChange = "lock";
    // "conversation:<id>": that conversation's messages or their states.
    static constexpr const char* kConversationChange = "conversation";
    // The conversation list as a whole (its cache was dropped), or message
    // states across conversations (a receipt flush, an outbox kick).
    static constexpr const char* kConversationsChange = "conversations";
    // "devices:<profile id>": the devices known for that profile.
    static constexpr const char* kDevicesChange = "devices";

    // Preference keys this part of the controller reads or writes.
    static constexpr const char* kBackgroundConnectionKey = "notif_background_connection_v1";
    static constexpr const char* kBackgroundConnectionLegacyKey = "settings_notif_background_connection_v1";
    static constexpr const char* kMainAliveKey = "main_isolate_alive_at_ms";
    static constexpr const char* kDeviceIdKey = "device_id";
    static constexpr const char* kProfileIdKey = "profile_id";
    // The keychain item that keeps the passphrase of a set-aside store:
    // this prefix plus the set-aside file's name.
    static constexpr const char* kSetAsidePassphrasePrefix = "quorvell/db_passphrase_set_aside_v1/";

    // Texts the controller shows.
    static constexpr const char* kStoreResetWarning
        = "Local encrypted storage was reset after secure keystore mismatch.";
    static constexpr const char* kKeychainLockedWarning
        = "The system keychain is locked or not answering, so your encrypted storage cannot be opened yet. Unlock "
          "the keychain and try again.";

    // Makes the in-memory state only: no input or output, cannot fail.
    explicit AppController(RuntimeContext& ctx, QObject* parent = nullptr);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // ---- Lifecycle (app_controller_init.cpp, app_controller_dispose.cpp) ----

    // Brings the controller to its running state; fails with the first error
    // it cannot recover from (the fields set so far keep their values).
    QCoro::Task<void> init();
    // In place of init(), for the push-woken background fetch: the controller
    // takes the store, content key, v3 session manager (made over that store
    // with ratchetSwitches()), key-server client and preferences its creator
    // opened, and the own ids. It starts no timer, relay client or legacy
    // session manager, sends nothing to the own other devices, raises no
    // change events and parks read positions for the interface's controller.
    QCoro::Task<void> bootstrapForBackgroundInbound(std::unique_ptr<ContentCryptoProvider> contentCrypto,
        std::unique_ptr<AppDb> store, QString deviceId, std::unique_ptr<KeysClient> keys,
        std::shared_ptr<PreferencesStore> prefs, QString profileId, std::unique_ptr<RatchetSessionManagerV3> ratchetV3);
    // The account's encryption switches, which its configuration sets: a
    // session manager made for this controller reads these.
    RatchetSessionSwitches& ratchetSwitches();
    // Stops and releases everything; runs every step, and fails at the end
    // with the first error a step raised. Called at most once.
    QCoro::Task<void> dispose();
    bool isDisposed() const { return _disposed; }

    // The slow start-up phases of the last init joined by ", ", "—" when none.
    QString startupTrace() const;
    // Every phase marked during the last init, in order.
    const QStringList& startupPhases() const { return _startup.phases; }

    // ---- Change notification (app_controller.cpp) ----

    // The runtime's change hub, where the controller raises its named
    // changes (the topics below, the store's "local_state:<conversation id>",
    // "server_config"): the interface and the controller's own caches
    // re-read on each event. After dispose the controller raises nothing.
    ChangeHub& changes() const;
    int64_t changedCount() const { return _changedCount; }
    RuntimeContext& context() const { return _ctx; }

    // ---- Identity and service state ----

    // The profile id, or "unknown" while there is none.
    QString profileId() const;
    const std::optional<QString>& deviceId() const { return _identity.deviceId; }
    AuthFlowState authFlowState() const { return _identity.authFlowState; }
    const std::optional<QString>& stateLossReasonThisLaunch() const { return _identity.stateLossReasonThisLaunch; }
    const std::optional<QString>& startupWarning() const { return _service.startupWarning; }
    bool keysOnline() const { return _service.keysOnline; }
    bool relayOnline() const { return _service.relayOnline; }
    bool transportBlocked() const { return _service.transportBlocked; }
    bool appInForeground() const { return _service.appInForeground; }
    AppDb* db() const { return _db.get(); }

    // ---- Interface preferences (app_controller_ui_prefs.cpp) ----

    const SettingsState& settings() const { return _settings; }
    QString appThemePresetId() const { return _settings.appThemePresetId; }
    QString chatBubbleStylePresetId() const { return _settings.chatBubbleStylePresetId; }
    QString indicatorColorPresetId() const { return _settings.indicatorColorPresetId; }
    QString defaultChatWallpaperId() const { return _settings.defaultChatWallpaperId; }
    QCoro::Task<void> setDarkMode(bool enabled);
    QCoro::Task<void> setAppThemePresetId(QString id);
    QCoro::Task<void> setChatBubbleStylePresetId(QString id);
    QCoro::Task<void> setNicknameStylePresetId(QString id);
    QCoro::Task<void> setIndicatorColorPresetId(QString id);
    QCoro::Task<void> setDefaultChatWallpaperId(QString id);
    QCoro::Task<void> setChatWallpaperConduct(bool on);
    QCoro::Task<void> setChatWallpaperAnimMode(ChatWallpaperAnimMode mode);
    QCoro::Task<void> setPeerCosmeticAnimEnabled(bool on);
    QCoro::Task<void> setBubbleGlassEnabled(bool on);
    QCoro::Task<void> setFrostedPanelsEnabled(bool on);
    // False when turning protection on failed; nothing changes then.
    QCoro::Task<bool> setScreenPrivacy(bool enabled);
    QCoro::Task<void> triggerUiHaptic();
    // A small text store over the store's key-value table; never fail.
    QCoro::Task<void> localValueSet(QString key, QString value);
    QCoro::Task<std::optional<QString>> localValueGet(QString key);
    // The preset catalogue of the appearance settings (the built-in one
    // until they replace it).
    void setInterfacePresetCatalog(const InterfacePresetCatalog& catalog) { _presets = catalog; }
    // The glass surfaces' switches the interface paints with, set from the
    // frosted-panel and translucent-card settings.
    const PanelPrefs& panelPrefs() const { return _panelPrefs; }

    // ---- Interface language (app_controller_locale.cpp) ----

    // The change setAppLocalePreference raises.
    static constexpr const char* kLocaleChange = "app_locale";
    QCoro::Task<void> setAppLocalePreference(QString preference);
    // The locale of the interface and of the controller's own texts.
    AppLocale effectiveAppLocale() const;
    // The pinned locale, none while following the system.
    std::optional<AppLocale> appLocaleOverride() const;
    AppLocale resolveAppUiLocale(const QList<AppLocale>& preferred) const;
    // The platform's preferred locales (tests pin them).
    void setPlatformLocalesForTesting(QList<AppLocale> locales) { _platformLocales = std::move(locales); }

    // ---- Relay binding (app_controller_relay.cpp) ----

    // Asks the relay session to drop a stale socket and reconnect at once
    // (the network path changed during a call).
    void requestUrgentRelayReconnect();
    // A forced inbox pull of the current relay session, unless the transport
    // is blocked; errors are ignored.
    QCoro::Task<void> forceDesktopInboxBackfill();
    // Pending receipts and the outbox handed to the relay now (diagnostics).
    QCoro::Task<void> forceOutboxPump();
    bool inboundFirstDrainDone() const;
    QString relayWsLifecycleSummary() const;
    // Inbound deliveries held in the relay session's reorder buffer.
    int64_t catchUpPending() const { return _service.catchUpPending; }
    // A log-safe reference of a relay identifier.
    static QString relayRef(const QString& id);

    // ---- Foreground, power and connectivity (app_controller_foreground.cpp) ----

    // The main window's visibility changed (shown = the foreground).
    void setAppInForeground(bool visible);
    // Whether any network is reachable (as the reachability service says).
    bool networkAvailable() const { return _service.networkAvailable; }
    // The reachability service (before init; the system's when none is set).
    void setNetworkReachability(std::unique_ptr<NetworkReachability> source);

    // ---- Server configuration (the session's ConfigService) ----

    // Fetches and applies the signed configuration again (none before the
    // bootstrap made the repository).
    QCoro::Task<void> refreshServerConfigNow() { return _config->refreshServerConfigNow(); }
    // The applied call flags, end-to-end encryption required once the server required it.
    CallFlags callFlags() const { return _config->callFlags(); }
    const RolloutFlagsState& rolloutFlags() const { return _config->flags(); }

    // ---- Transport paths (app_controller_transport.cpp) ----

    // The proxy may run: neither the user nor the server turned it off.
    bool transportPathsEnabled() const;
    // The user's own switch (the settings screen's).
    bool transportPathsUserEnabled() const;
    bool transportTorAllowed() const;
    QString transportSocksAddr() const;
    QString transportProxyHost() const;
    int transportProxyPort() const;
    bool transportReportsEnabled() const;
    // The running proxy's status; none while it does not run.
    std::optional<TransportStatus> transportStatus() const;
    // The running proxy of this runtime (none while it does not run).
    std::shared_ptr<const TransportPaths> activeTransportPaths() const;
    QCoro::Task<void> setTransportProxy(QString host, int port = 443);
    QCoro::Task<void> setTransportSocks(QString address);
    QCoro::Task<void> setTransportTorAllowed(bool allowed);
    QCoro::Task<void> setTransportPathsEnabled(bool enabled);
    // A signed endpoint document from an endpoint link; true when accepted.
    QCoro::Task<bool> applyTransportEndpointsLink(QString document);
    std::optional<TransportReport> buildTransportReport(int64_t nowMs) const;
    // The built-in keys that verify endpoint lists, first and second.
    static QStringList transportEndpointKeys();

    // ---- Timers (app_controller_timers.cpp) ----

    // A send or an applied inbound message: the pump speeds up at once.
    void noteInteractiveActivity();

    // ---- Store recovery (app_controller_recovery.cpp) ----

    // Runs `action` again while it fails because the store is busy: up to 6
    // attempts, waiting 120 ms + 160 ms per earlier attempt on the runtime's
    // scheduler; any other failure, or the sixth busy one, is passed on.
    template <class T> QCoro::Task<T> _retryDbBusy(std::function<QCoro::Task<T>()> action);
    static bool isDbBusyError(const std::exception_ptr& error);
    static bool _isRecoverableDbOpenError(const std::exception_ptr& error);
    static bool _isRecoverableSecureStorageError(const std::exception_ptr& error);
    static bool _isDemoConvoId(const QString& id);

    // ---- Sending (app_controller_send*.cpp) ----

    // Named options of sendMessage.
    struct SendMessageOptions {
        std::optional<LinkPreviewV1> linkPreview;
        std::optional<QString> payloadEventId;
        std::optional<QString> replyToPayloadEventId;
        std::optional<int64_t> scheduledAtMs;
    };
    // Stores a direct text message and hands one ciphertext per recipient
    // device to the outbox (or parks it while the peer has no device).
    // Fails with a state error carrying the refusal's sentence.
    QCoro::Task<void> sendMessage(QString peerProfileId, QString text, SendMessageOptions options);
    QCoro::Task<void> sendMessage(QString peerProfileId, QString text);

    // Named options of sendControlMessage.
    using ControlMessageOptions = quorvell::ControlMessageOptions;
    // One command text (or ready-made events) to the peer's devices.
    QCoro::Task<void> sendControlMessage(QString text, QString peerProfileId, ControlMessageOptions options);
    QCoro::Task<void> sendControlMessage(QString text, QString peerProfileId);

    // The peer's devices from the key server into the store and the cache.
    QCoro::Task<void> refreshContactDevices(QString profileId);
    // Whether key server, session manager and relay exist (made when missing).
    QCoro::Task<bool> ensureOutgoingTransportReady();

    // ---- Receiving (app_controller_inbound*.cpp) ----

    // The background processor's delivery callback: true = acknowledge.
    QCoro::Task<bool> handleDeliveredInBackground(QString msgId, QString ciphertextB64);
    // This device or a known own device.
    bool isOwnDeviceId(const QString& deviceId) const;
    // Where the inbound path hands over to subsystems not in the tree yet.
    void setInboundHandoffs(std::unique_ptr<InboundHandoffs> handoffs);
    InboundHandoffs& inboundHandoffs() const { return *_handoffs; }
    // Where services register the handlers of the inbound command kinds they
    // own. Commands of a kind without one are kept, and replayed when it
    // registers.
    InboundRouter& inboundRouter() const { return *_router; }

    // ---- Conversations, history and read marking (app_controller_conversations.cpp,
    //      app_controller_history.cpp, app_controller_read.cpp, app_controller_stored_events.cpp) ----

    QCoro::Task<QList<Conversation>> listConversations();
    bool isSavedMessagesConvo(const QString& convoId) const;
    std::optional<Conversation> cachedConversation(const QString& convoId) const;
    std::optional<Conversation> conversationIncludingTopics(const QString& convoId) const;
    const QList<Conversation>& lastConversations() const { return _convoList.lastConversations; }
    int64_t convoPreviewEpoch(const QString& convoId) const;

    QCoro::Task<QList<ChatEvent>> loadEvents(QString convoId, bool applyRetention = true,
        std::optional<int64_t> atOrBeforeMs = std::nullopt, int limit = 200);
    QCoro::Task<QList<ChatEvent>> loadEventsAll(QString convoId);
    QCoro::Task<QList<ChatEvent>> loadOlderEvents(QString convoId, int64_t cursorMs, QString cursorEventId);
    QCoro::Task<int64_t> chatEventsNewerCount(int64_t afterMs, QString convoId);
    QCoro::Task<std::optional<int64_t>> chatNewerBoundMs(int64_t afterMs, QString convoId, int64_t n);
    QCoro::Task<std::optional<int64_t>> chatEventCreatedAtMs(QString convoId, QString messageId);
    QCoro::Task<std::optional<int64_t>> chatEventWindowNeeded(QString convoId, QString messageId);
    QCoro::Task<bool> chatEventExists(QString convoId, QString messageId);
    QCoro::Task<std::optional<ChatEvent>> chatEventForPayloadId(QString convoId, QString payloadEventId);

    QCoro::Task<void> markChatRead(QString convoId, std::optional<int64_t> upToCreatedAtMs = std::nullopt);
    QCoro::Task<int64_t> unreadCountForConvo(QString convoId);
    QCoro::Task<QList<UnreadRowRef>> unreadIncomingForConvo(QString convoId);

    // The one-line text of a stored event; "…" when there is none.
    QCoro::Task<QString> decryptPlainAsync(ChatEvent event);
    QCoro::Task<E2eEventPtr> payloadEventForChatEvent(ChatEvent event);
    QCoro::Task<QSet<QString>> editedPayloadIds(QString convoId);

Q_SIGNALS:
    // Broadcast streams of the controller. After dispose nothing is emitted
    // and streamsClosed() has fired once (their "done").
    void restartRequested();
    void relayConnectionChanged(bool online);
    void catchUpPendingChanged(qint64 count);
    void pendingUploadsChanged(const QString& convoId);
    void ownDeviceActivity(const QString& deviceId);
    void streamsClosed();

private:
    friend struct AppControllerTestPeer;

    // ---- Construction (app_controller.cpp) ----
    void _onChanged(const QList<Change>& changes);
    void _raiseChange(const char* what, const QString& id = QString());
    void bumpConvoPreviewEpochForState(const QString& convoId);

    // ---- Start-up, local phase (app_controller_init.cpp) ----
    QCoro::Task<void> _runLocalPhase();
    QCoro::Task<void> _loadIdentity(PreferencesStore& prefs);
    void _loadInterfaceSettings(PreferencesStore& prefs);
    QCoro::Task<void> _openStoreForStartup();
    QCoro::Task<void> _finishStartup();
    void _startupMark(const QString& phase);
    void _setAuthFlowState(AuthFlowState state, std::optional<QString> error = std::nullopt,
        std::optional<QString> failure = std::nullopt);
    bool _shouldBootstrapAuthenticatedRuntime() const;
    bool _canStartAuthenticatedRuntime() const;
    PreferencesStore& _preferences();

    // ---- Own devices and desktop link requests (app_controller_devices.cpp) ----
    static QStringList _loadPersistedOwnDeviceIds(PreferencesStore& prefs);
    void _loadDesktopLinkRequestsFromPrefs(PreferencesStore& prefs);
    void _saveDesktopLinkRequestsToPrefs();

    // ---- Store and keychain recovery (app_controller_recovery.cpp) ----
    QCoro::Task<void> _openStoreWithRecovery(SecureSecrets secrets, bool existed);
    QCoro::Task<void> _reopenAfterKeyUnverified(SecureSecrets secrets);
    QCoro::Task<void> _setStoreAsideAndOpenFresh(SecureSecrets secrets, bool existed, QString reason,
        std::optional<QString> knownPassphrase, bool newPassphrase);
    QCoro::Task<void> _recoverUnexpectedlyClosedDb(QString source);
    QCoro::Task<bool> _restoreQuarantinedDatabaseIfLocalIsEmpty(SecureSecrets secrets);
    QCoro::Task<void> _reconcileDbIdentityStamp();
    QCoro::Task<void> _initContentCrypto(SecureSecrets secrets);
    QCoro::Task<void> _purgeResidualDemoDataIfDisabled(PreferencesStore& prefs);

    // ---- Interface preferences (app_controller_ui_prefs.cpp) ----
    void _loadPowerSettings(PreferencesStore& prefs);

    // ---- Interface language (app_controller_locale.cpp) ----
    static QString _normalizeAppLocalePreference(const QString& value);
    AppLocale _effectiveAppLocaleForStrings() const;
    QString _effectiveAppLocaleTagForStrings() const;
    bool _isRussianSystemEventLocale() const;
    QString _localizedText(const QString& en, const QString& ru, std::optional<QString> uk = std::nullopt,
        std::optional<QString> es = std::nullopt, std::optional<QString> pt = std::nullopt,
        std::optional<QString> ptBr = std::nullopt, std::optional<QString> fr = std::nullopt,
        std::optional<QString> de = std::nullopt) const;
    QList<AppLocale> _platformPreferredLocales() const;
    // The interface texts of the effective locale.
    std::unique_ptr<AppLocalizations> _appL10n() const;

    // ---- Timers and watchdog (app_controller_timers.cpp) ----
    void _startRunningSystem(PreferencesStore& prefs);
    void _restartPumpTimer();
    int64_t _pumpPeriodFor(int64_t nowMs) const;
    QCoro::Task<void> _pumpTimerFired();
    QCoro::Task<void> _runInboxPumpTick();
    void _startHeartbeatTimer();
    QCoro::Task<void> _heartbeatTick();
    void _startServiceWatchdog();
    QCoro::Task<void> _serviceWatchdogTick();
    QCoro::Task<void> _serviceWatchdogSteps();
    void _startRecoverySweep();
    void _recoverySweepTick();
    void _startDesktopKeysPulse();
    QCoro::Task<void> _keysPulseTick();
    void _scheduleRelayReconnectKick();
    QCoro::Task<void> _relayReconnectKick();
    QCoro::Task<void> _initialRelayConnect();
    bool _backgroundConnectionEnabled();
    // Pump the given session (the current one when none) under a time-out,
    // not awaited; the kick holds the session until it ends.
    void _kickRelayOutbox(std::shared_ptr<RelaySession> relay = nullptr);
    void _kickRelayInbox(std::shared_ptr<RelaySession> relay = nullptr);
    void _maybeClearStartupWarning();
    QString _offlineHint(const QString& url, const QString& service) const;
    static QString _serviceCompatibilityWarning(const ServiceHealthStatus& status);
    void _cancelRuntimeTimers();

    // ---- Start-up, network phase (app_controller_network.cpp) ----
    QCoro::Task<void> _startNetworkPhase(PreferencesStore& prefs);
    QCoro::Task<void> _startupKeysPhase(PreferencesStore& prefs, bool canStart, bool& unsupported);
    QCoro::Task<void> _enterDesktopUnauthenticatedMode(
        PreferencesStore& prefs, std::optional<QString> warning = std::nullopt);

    // ---- Relay binding (app_controller_relay.cpp) ----
    // A relay session for the current identity with every callback of the
    // controller; `clientBuild` is the greeting's build text.
    std::unique_ptr<RelaySession> _makeRelaySession(PreferencesStore& prefs, const QString& clientBuild);
    void _writeBackgroundFetchUrls(PreferencesStore& prefs);
    void _handleRelayConnectionChanged(RelaySession* session, bool online);
    void _onRelayServerError(const QString& code, const QString& message);
    QCoro::Task<void> _kickRelayOutboxAndWait(int64_t timeoutMs);
    QCoro::Task<void> _closeRuntimeNetworkClientsForDiscard();
    bool _hasOutgoingTransportRuntime() const;
    void _throwIfTransportBlocked() const;

    // ---- Lifecycle decisions and server binding (app_controller_lifecycle.cpp) ----
    QString keysBaseUrl() const;
    QString relayHttpBaseUrl() const;
    QString relayWsUrl() const;
    QString _environmentServerBindingString() const;
    QString _currentServerBindingString() const;
    QCoro::Task<void> _applyServerBindingAtStartup(PreferencesStore& prefs);
    QCoro::Task<void> _persistServerBindingIfMissing(PreferencesStore& prefs);
    void _applyDesktopUnauthenticatedModeResult(const DesktopUnauthenticatedModeResult& result);
    void _setDesktopAuthRequired(PreferencesStore& prefs, bool value);

    // ---- Relay runtime (app_controller_relay_runtime.cpp) ----
    void _createRatchetManagers();
    void _createRelayCompanions();
    void _closeRelayCompanions();
    QCoro::Task<void> _rebindRelayRuntimeForCurrentIdentity(PreferencesStore& prefs);
    QCoro::Task<void> _ensureForegroundRatchetLease();
    // The ratchet's live skip jump as the applied multi-device flags set it.
    int64_t _ratchetLiveSkipJump() const;

    // ---- Foreground, power and connectivity (app_controller_foreground.cpp) ----
    QCoro::Task<void> _applyBackgroundConnectionPolicy();
    QCoro::Task<void> _flushBeforeBackgroundBestEffort();
    QCoro::Task<void> _flushOutboundOnResume();
    QCoro::Task<void> _recheckKeysHealthNow();
    void _startDesktopPowerWakeWatcher();
    void _onDesktopPowerStateEvent(const ChannelValue& event);
    void _startConnectivityReconnectWatcher();
    void _onConnectivityResultsChanged(const QStringList& results);
    void _stopPowerAndConnectivityWatchers();

    // ---- Transport paths (app_controller_transport.cpp) ----
    QCoro::Task<void> _initTransportPaths();
    QCoro::Task<void> _shutdownTransportPaths();
    QCoro::Task<void> _refreshTransportEndpoints(std::shared_ptr<TransportPaths> paths);
    bool _applySignedEndpoints(TransportPaths& paths, const QString& document);
    QCoro::Task<void> _applyTransportFlags(const ServerConfigRepository& repository);
    QCoro::Task<void> _applyTransportFlagsRecord(TransportFlags flags);
    QCoro::Task<void> _maybeSendTransportReport();

    // ---- Families not in the tree yet (app_controller_pending.cpp) ----
    // Each is the best-effort step its family provides; until the family
    // lands it does nothing (and answers "nothing done").
    QCoro::Task<void> _initLocalNotifications();
    void _startForegroundLocalRefreshes();
    void _startPushWakeSync();
    void _startPresenceHeartbeat(bool force);
    QCoro::Task<void> _flushQueuedNacksV2();
    void _releaseDeferredAutoDownloads();
    void _kickDisappearingSweep();
    QCoro::Task<void> _loadHealThrottle();
    QCoro::Task<bool> _ensureKeysSetupFromWatchdog(bool allowMissingCurrentDeviceRepair);
    QCoro::Task<void> _maybeRunAutoSafeBackup(bool force);
    QCoro::Task<void> _runWatchdogProfileSteps(bool keysHealthy);
    QCoro::Task<void> _runWatchdogReliabilitySteps(bool keysHealthy);
    QCoro::Task<void> _sweepDueScheduledGroupMessages();
    QCoro::Task<void> _sweepDueScheduledDirectMessages();
    QCoro::Task<void> _runQuarantineRecoverySweep();
    QCoro::Task<void> _runSilenceRecoverySweep();
    QCoro::Task<void> _runNackV2Housekeeping();
    QCoro::Task<void> _checkDesktopStillLinked();
    QCoro::Task<bool> _ensureKeysSetup(bool bootstrap, bool allowMissingCurrentDeviceRepair);
    QCoro::Task<void> _runBackgroundKeysSetupForExistingProfile();
    QCoro::Task<void> _relayAuthRepair();

    // ---- The delivery service's host (app_controller_delivery.cpp) ----
    AppDb* deliveryStore() override;
    QString deliveryOwnDeviceId() const override;
    bool deliveryIsOwnDevice(const QString& deviceId) const override;
    bool deliveryCanSeal() const override;
    bool deliveryInBackground() const override;
    bool deliveryTransportBlocked() const override;
    bool deliveryNackEpochs(const QString& ownDeviceId) const override;
    bool deliveryIsDemoConvo(const QString& id) const override;
    QCoro::Task<QByteArray> deliverySealForDevice(
        QString deviceId, QString peerProfileId, QByteArray plaintext) override;
    void deliveryConversationsChanged() override;
    void deliveryKickOutbox() override;
    void deliveryConversationChanged(const QString& convoId) override;
    QString deliveryOwnProfileId() const override;
    bool deliveryRelayBound() const override;
    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override;
    bool deliveryKeysAvailable() const override;
    bool deliveryRelayReachable() const override;
    QCoro::Task<void> deliveryRefreshContactDevices(QString peerProfileId) override;
    bool deliveryHasRelayClient() const override;
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString peerProfileId) override;
    QCoro::Task<QStringList> deliveryBlockedDevices(QString peerProfileId, QStringList deviceIds) override;
    void deliveryThrowIfTransportBlocked() const override;
    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t timeoutMs) override;
    bool deliveryBackgroundRuntime() const override;
    // The receipt flush, then the relay session's outbox pump.
    QCoro::Task<void> _flushPendingReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> relay);

    // ---- Sending (app_controller_send.cpp) ----
    QCoro::Task<QByteArray> _encryptToPeerSerialized(QString deviceId, QString peerProfileId, QByteArray plaintext,
        bool forceFreshPrekey = false, bool forceSpkOnly = false);
    QByteArray _wirePlaintext(const QByteArray& plaintext) const;
    QCoro::Task<bool> _ensureDirectConversationReadyForOutgoing(QString peerProfileId);
    QCoro::Task<std::optional<int64_t>> _outgoingDisappearSeconds(QString convoId);
    void _createRatchetSessionManager();
    RelayClient* _relayClient() const;
    // The four signature headers of a key-server request signed now.
    QCoro::Task<RequestSignature> _signKeysRequest(std::function<QByteArray(int64_t, QString)> text);

    // ---- Recipient devices (app_controller_send_devices.cpp) ----
    QCoro::Task<QStringList> _sendGateBlockingDevices(QString peerProfileId, QStringList deviceIds);
    QCoro::Task<QStringList> _verifiedTargetsOnly(QString peerProfileId, QStringList deviceIds);
    QCoro::Task<std::optional<QString>> _normalizeDirectPeerProfileId(QString convoId);
    QCoro::Task<void> _finalizeAcceptedRequest(QString profileId);

    // ---- Receiving (app_controller_inbound.cpp, app_controller_inbound_apply.cpp) ----
    // journalClearedOnAck: the caller deletes the envelope's journal row
    // with its seen mark when the answer is true (the relay client does), so
    // an applied envelope keeps its journal until that commit.
    // Hands kept commands to a handler that has just registered: the relay
    // is asked for what it still holds, and quarantined envelopes whose
    // plaintext the journal kept are applied again.
    QCoro::Task<void> _replayKeptCommands();
    QCoro::Task<bool> _handleDelivered(QString msgId, QString ciphertextB64, bool fromQuarantineReplay = false,
        int64_t replayWireParkedMs = 0, bool journalClearedOnAck = false);
    QCoro::Task<bool> _decryptFailureVerdict(std::exception_ptr error, QString msgId, QString ciphertextB64,
        QString senderDeviceId, std::optional<QString> attested, bool fromQuarantineReplay, int64_t replayWireParkedMs,
        bool journalClearedOnAck);
    QCoro::Task<void> _clearDeliveredDecryptBudget(QString msgId);
    QCoro::Task<bool> _applyDecryptedInbound(QString ciphertextB64, bool fromQuarantineReplay, QString msgId,
        E2ePayloadV1 payload, QByteArray plaintext, bool senderAttested, std::optional<QString> senderDeviceId,
        bool pairwiseSessionEvidence = true, bool journalClearedOnAck = false);
    void _noteInboundFromPeerAndMaybeRefresh(const QString& peer);
    QCoro::Task<void> _maybeRefreshPeerDevicesOnNewSenderDevice(QString peer, QString device);
    QCoro::Task<void> _reverifyDeviceProfileMappingInBackground(QString cachedProfile, QString device);
    QCoro::Task<bool> _handleDecryptedInboundPayload(QString ciphertextB64, QString msgId, int64_t now,
        E2ePayloadV1 payload, QByteArray plaintext, std::optional<QString> senderDeviceId,
        std::optional<QString> senderProfileId, bool fromDeferredReplay = false, int roomKeyWireDepth = 0,
        bool senderAttested = false);
    bool _inboundSenderIsOwn(
        const std::optional<QString>& senderDeviceId, const std::optional<QString>& senderProfileId) const;
    void _maybeLearnPeerDeviceOnInbound(const QString& senderProfileId, const QString& senderDeviceId);
    bool _inboundDroppedByClearCutoff(const QString& convoId, int64_t eventAtMs);

    // ---- Conversations (app_controller_conversations.cpp, app_controller_history.cpp,
    //      app_controller_read.cpp, app_controller_stored_events.cpp) ----
    QCoro::Task<QList<Conversation>> _loadConversationsFromDb();
    QCoro::Task<QList<Conversation>> _loadAndFoldConversations();
    QCoro::Task<void> _runConversationMaintenance();
    QStringList _ownDeviceIdsForUnreadQueries() const;
    QCoro::Task<QString> _canonicalChatConvoIdForLoad(QString convoId);
    QCoro::Task<void> _markChatReadLoop(QString convoId, int64_t bound);
    QCoro::Task<void> _markChatReadOnce(QString convoId, int64_t bound);
    QCoro::Task<void> _mirrorReadWatermarkToOwnDevices(QString convoId, int64_t upToMs);
    QCoro::Task<void> _parkReadWatermarkForOwnDevices(QString convoId, int64_t upToMs);
    QCoro::Task<void> _flushParkedReadWatermarks();
    QString _renderFirstEvent(const E2ePayloadV1& payload) const;

    RuntimeContext& _ctx;
    bool _disposed = false;
    // Set when dispose has closed everything: no change is raised after it.
    bool _changesClosed = false;

    // The lock manager, decrypt worker, preferences, store, content cipher,
    // clients and session managers belong to the account's session
    // (AccountResources); the names the controller's families use for them
    // are declared after _session.

    // The glass surfaces' switches: written from the interface settings,
    // read by the interface.
    PanelPrefs _panelPrefs;
    std::unique_ptr<InboundHandoffs> _handoffs = std::make_unique<InboundHandoffs>();
    std::unique_ptr<InboundRouter> _router = std::make_unique<InboundRouter>();

    // The controller's own runtime state.
    IdentityState _identity;
    ServiceState _service;
    StartupState _startup;
    SettingsState _settings;
    PumpState _pump;
    TransportPathsState _transport;
    PowerConnectivityState _power;
    RelayRuntimeState _relayRuntime;
    int64_t _changedCount = 0;
    InterfacePresetCatalog _presets = InterfacePresetCatalog::builtin();
    std::optional<QList<AppLocale>> _platformLocales;

    // Bookkeeping of the method families.
    ProfilePublishState _profilePublish;
    OutgoingState _outgoing;
    DeviceState _devices;
    RecoveryState _recovery;
    AttachmentState _attachments;
    StickerState _stickers;
    CacheState _cache;
    SupportState _support;
    InboundReceiveState _inbound;
    ConversationListState _convoList;
    ReadMarkState _readMarks;

    // Timers, all on the runtime's scheduler; declared after the state they
    // touch so that they are cancelled first.
    ControllerTimer _pumpTimer;
    ControllerTimer _heartbeatTimer;
    ControllerTimer _serviceWatchdogTimer;
    ControllerTimer _quarantineRecoverySweepTimer;
    ControllerTimer _desktopKeysPulseTimer;
    ControllerTimer _relayReconnectKickTimer;
    // What the configuration service reaches of the controller
    // (app_controller_config_p.h); it outlives the session.
    struct ConfigWiring;
    std::unique_ptr<ConfigWiring> _configWiring;
    // The services of the signed-in account, stopped and destroyed in
    // reverse order of creation; after the state they touch (_convoList,
    // whose rows the list cache's drop clears).
    std::unique_ptr<AccountSession> _session;
    // The session's resources under the names the families use; the relay
    // session's work and the store it writes end together. Code that awaits
    // the relay session takes the call's task first and looks at the current
    // one again after resuming (a weak reference where it must know it is
    // still the same).
    std::unique_ptr<AppSecurityManager>& _security;
    std::unique_ptr<DecryptWorker>& _decryptWorker;
    std::shared_ptr<PreferencesStore>& _prefs;
    std::unique_ptr<AppDb>& _db;
    std::unique_ptr<ContentCryptoProvider>& _contentCrypto;
    std::unique_ptr<KeysClient>& _keys;
    std::shared_ptr<RelaySession>& _relay;
    std::unique_ptr<KeyBundleSource>& _bundleSource;
    std::unique_ptr<RatchetSessionManagerV3>& _ratchetV3;
    std::unique_ptr<RatchetSessionManagerV1>& _ratchetV1;
    // The server configuration and the rollout flags as applied, a service
    // of the session; _flags is its applied flags, read by the families
    // still in the controller.
    ConfigService* _config;
    const RolloutFlagsState& _flags;
    // The conversation list's cache and its paced invalidation (its own
    // timer), a service of the session.
    ConversationListCache* _listCache = nullptr;
    // The delivery service (sending's glue, the no-device queue, the
    // receipt flush), a service of the session; it asks the controller
    // what it needs through DeliveryHost.
    DeliveryService* _delivery = nullptr;
};

template <class T> QCoro::Task<T> AppController::_retryDbBusy(std::function<QCoro::Task<T>()> action)
{
    Scheduler& scheduler = _ctx.scheduler();
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await action();
                co_return;
            } else {
                T result = co_await action();
                co_return result;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 5 || !isDbBusyError(failure)) {
            std::rethrow_exception(failure);
        }
        co_await scheduler.sleep(120 + 160 * attempt);
    }
}

} // namespace quorvell
