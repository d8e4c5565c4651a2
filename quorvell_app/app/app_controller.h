#pragma once

// The application's controller, the facade the screens and the host program
// call: it owns the account's session (AccountSession), whose services do the
// work, and forwards each public call to the service that owns it. What is
// left in the class is start-up, store recovery, server binding, dispose and
// the host wirings each service reaches the controller through
// (app_controller_<family>.cpp); its own state is grouped per concern
// (app_controller_state.h, app_family_state.h).
//
// Lives on the interface thread. Screens hold no services: they call the
// controller and follow changes().

#include "account_backup/account_backup_service.h"
#include "app/app_controller_state.h"
#include "app/app_family_state.h"
#include "commands/peer_commands_host.h"
#include "commands/peer_commands_service.h"
#include "config/config_service.h"
#include "connectivity/connectivity_service.h"
#include "connectivity/foreground_service.h"
#include "connectivity/relay_session.h"
#include "connectivity/transport_paths_service.h"
#include "contacts/contacts_service.h"
#include "contacts/peer_profile_directory.h"
#include "conversations/conversations_host.h"
#include "conversations/conversations_service.h"
#include "core/json_fwd.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "delivery/delivery_host.h"
#include "delivery/delivery_service.h"
#include "devices/desktop_link_service.h"
#include "devices/devices_service.h"
#include "devices/history_transfer_service.h"
#include "devices/offline_envelope_service.h"
#include "inbound/inbound_handoffs.h"
#include "inbound/inbound_host.h"
#include "inbound/inbound_router.h"
#include "models/link_preview_v1.h"
#include "notifications/notifications_host.h"
#include "notifications/notifications_service.h"
#include "reliability/reliability_host.h"
#include "reliability/reliability_service.h"
#include "security/app_security_manager.h"
#include "security/secure_secrets.h"
#include "settings/settings_host.h"
#include "settings/settings_service.h"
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
#include <vector>

namespace quorvell {

class AccountSession;
class AppDb;
class ChangeHub;
class InboundService;
class ProfilesService;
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
class NetworkReachability;
class PreferencesStore;
class RuntimeContext;
class E2eEventV1;
class TransportPaths;
struct Change;
struct TransportReport;
struct TransportStatus;
struct DesktopUnauthenticatedModeResult;
struct AppRuntimeResetResult;

// What deleteAccountEverywhere achieved: which server confirmed the deletion
// and whether the local data went. Without any confirmation nothing local
// is removed, so that the deletion can be asked for again.
struct AccountDeletionResult {
    bool relayConfirmed = false;
    bool keysConfirmed = false;
    bool localDataRemoved = false;
};

class AppController : public QObject {
    Q_OBJECT
public:
    // The service watchdog's period.
    static constexpr int64_t kWatchdogPeriodMs = ConnectivityService::kWatchdogPeriodMs;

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
    static constexpr const char* kDevicesChange = DevicesService::kDevicesChange;
    // The backups' settings, health and social recovery.
    static constexpr const char* kBackupChange = "backup";

    // Preference keys this part of the controller reads or writes.
    static constexpr const char* kBackgroundConnectionKey = ConnectivityService::kBackgroundConnectionKey;
    static constexpr const char* kMainAliveKey = ConnectivityService::kMainAliveKey;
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

    // ---- Linking this computer, history between own devices, offline files (app_controller_link.cpp) ----

    QCoro::Task<DesktopLinkRequest> createDesktopLinkRequest() { return _desktopLink->createDesktopLinkRequest(); }
    QString buildDesktopLinkQrPayload(const DesktopLinkRequest& request) const
    {
        return _desktopLink->buildDesktopLinkQrPayload(request);
    }
    QStringList desktopLinkQrFields(const DesktopLinkRequest& request) const
    {
        return _desktopLink->desktopLinkQrFields(request);
    }
    void cancelDesktopLinkRequest(const QString& requestId) { _desktopLink->cancelDesktopLinkRequest(requestId); }
    QCoro::Task<void> requestPeerHistory(QString requestId, std::optional<QString> convoId = std::nullopt,
        std::optional<QString> cursor = std::nullopt, std::optional<int64_t> sinceMs = std::nullopt,
        std::optional<int64_t> ttlSeconds = std::nullopt)
    {
        return _history->requestPeerHistory(
            std::move(requestId), std::move(convoId), std::move(cursor), sinceMs, ttlSeconds);
    }
    // Its peerHistoryChunks signal and counters.
    HistoryTransferService& peerHistory() const { return *_history; }
    QCoro::Task<std::optional<QByteArray>> exportOfflineEnvelopes(QString convoId)
    {
        return _offline->exportOfflineEnvelopes(std::move(convoId));
    }
    QCoro::Task<int> importOfflineEnvelopes(QByteArray fileBytes)
    {
        return _offline->importOfflineEnvelopes(std::move(fileBytes));
    }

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
    // The application lock of this account (its changed() follows every
    // lock change).
    AppSecurityManager& security() const { return *_security; }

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
    // The authenticated runtime must not start: no server-backed profile,
    // or the desktop has to be signed in again.
    bool requiresDesktopProfileSelection() const;
    // The account no longer lists this computer.
    bool currentDeviceRemoved() const { return _identity.currentDeviceRemoved; }

    // ---- New account, identity repair, reset and deletion (app_controller_identity_change.cpp) ----

    // Tears down whatever identity this computer held and registers a new
    // profile under the given display name; ends with restartRequested.
    // Errors of the registration reach the caller.
    QCoro::Task<void> _createDesktopAccountOnThisComputer(QString displayName);
    // A new device identity for a computer the account removed; the account
    // id stays and the computer is linked again by QR code.
    QCoro::Task<void> resetDesktopDeviceIdentityForRepair();
    // Removes the account from this computer; ends with restartRequested.
    QCoro::Task<void> resetProfileAndLocalData();
    // Asks the relay and the key server to delete the account's data, then
    // resets locally unless neither confirmed (see AccountDeletionResult).
    QCoro::Task<AccountDeletionResult> deleteAccountEverywhere();
    // The key server says the profile was deleted (after inactivity): the
    // full local reset, and the next start tells why. One at a time.
    QCoro::Task<void> _handleDeletedProfileFromServer();
    AppDb* db() const { return _db.get(); }

    // ---- Interface preferences and language (the session's SettingsService) ----

    const SettingsState& settings() const { return _settingsService->settings(); }
    QString appThemePresetId() const { return _settingsService->appThemePresetId(); }
    QString chatBubbleStylePresetId() const { return _settingsService->chatBubbleStylePresetId(); }
    QString indicatorColorPresetId() const { return _settingsService->indicatorColorPresetId(); }
    QString defaultChatWallpaperId() const { return _settingsService->defaultChatWallpaperId(); }
    QCoro::Task<void> setDarkMode(bool enabled) { return _settingsService->setDarkMode(enabled); }
    QCoro::Task<void> setAppThemePresetId(QString id) { return _settingsService->setAppThemePresetId(std::move(id)); }
    QCoro::Task<void> setChatBubbleStylePresetId(QString id)
    {
        return _settingsService->setChatBubbleStylePresetId(std::move(id));
    }
    QCoro::Task<void> setNicknameStylePresetId(QString id)
    {
        return _settingsService->setNicknameStylePresetId(std::move(id));
    }
    QCoro::Task<void> setIndicatorColorPresetId(QString id)
    {
        return _settingsService->setIndicatorColorPresetId(std::move(id));
    }
    QCoro::Task<void> setDefaultChatWallpaperId(QString id)
    {
        return _settingsService->setDefaultChatWallpaperId(std::move(id));
    }
    QCoro::Task<void> setChatWallpaperConduct(bool on) { return _settingsService->setChatWallpaperConduct(on); }
    QCoro::Task<void> setChatWallpaperAnimMode(ChatWallpaperAnimMode mode)
    {
        return _settingsService->setChatWallpaperAnimMode(mode);
    }
    QCoro::Task<void> setPeerCosmeticAnimEnabled(bool on) { return _settingsService->setPeerCosmeticAnimEnabled(on); }
    QCoro::Task<void> setBubbleGlassEnabled(bool on) { return _settingsService->setBubbleGlassEnabled(on); }
    QCoro::Task<void> setFrostedPanelsEnabled(bool on) { return _settingsService->setFrostedPanelsEnabled(on); }
    // False when turning protection on failed; nothing changes then.
    QCoro::Task<bool> setScreenPrivacy(bool enabled) { return _settingsService->setScreenPrivacy(enabled); }
    QCoro::Task<void> triggerUiHaptic() { return _settingsService->triggerUiHaptic(); }
    // A small text store over the store's key-value table; never fail.
    QCoro::Task<void> localValueSet(QString key, QString value)
    {
        return _settingsService->localValueSet(std::move(key), std::move(value));
    }
    QCoro::Task<std::optional<QString>> localValueGet(QString key)
    {
        return _settingsService->localValueGet(std::move(key));
    }
    void setInterfacePresetCatalog(const InterfacePresetCatalog& catalog)
    {
        _settingsService->setInterfacePresetCatalog(catalog);
    }
    const PanelPrefs& panelPrefs() const { return _settingsService->panelPrefs(); }

    // The change setAppLocalePreference raises.
    static constexpr const char* kLocaleChange = SettingsService::kLocaleChange;
    QCoro::Task<void> setAppLocalePreference(QString preference)
    {
        return _settingsService->setAppLocalePreference(std::move(preference));
    }
    AppLocale effectiveAppLocale() const { return _settingsService->effectiveAppLocale(); }
    std::optional<AppLocale> appLocaleOverride() const { return _settingsService->appLocaleOverride(); }
    AppLocale resolveAppUiLocale(const QList<AppLocale>& preferred) const
    {
        return _settingsService->resolveAppUiLocale(preferred);
    }
    void setPlatformLocalesForTesting(QList<AppLocale> locales)
    {
        _settingsService->setPlatformLocalesForTesting(std::move(locales));
    }

    // ---- Relay binding (the session's ConnectivityService) ----

    void requestUrgentRelayReconnect() { _connectivity->requestUrgentRelayReconnect(); }
    QCoro::Task<void> forceDesktopInboxBackfill() { return _connectivity->forceDesktopInboxBackfill(); }
    QCoro::Task<void> forceOutboxPump() { return _connectivity->forceOutboxPump(); }
    bool inboundFirstDrainDone() const { return _connectivity->inboundFirstDrainDone(); }
    QString relayWsLifecycleSummary() const { return _connectivity->relayWsLifecycleSummary(); }
    int64_t catchUpPending() const { return _connectivity->catchUpPending(); }

    // ---- Foreground, power and connectivity (the session's ForegroundService) ----

    // The main window's visibility changed (shown = the foreground).
    void setAppInForeground(bool visible)
    {
        _foreground->setAppInForeground(visible);
        _notifications->setAppInForeground(visible);
    }
    // Whether any network is reachable (as the reachability service says).
    bool networkAvailable() const { return _foreground->networkAvailable(); }
    // The reachability service (before init; the system's when none is set).
    void setNetworkReachability(std::unique_ptr<NetworkReachability> source)
    {
        _foreground->setNetworkReachability(std::move(source));
    }

    // ---- Notifications (the session's NotificationsService) ----

    // Its inAppNotification signal carries every message to notify.
    NotificationsService* inAppNotifications() const { return _notifications; }
    void setDesktopHostedNotifications() { _notifications->setDesktopHostedNotifications(); }
    int64_t setActiveConversation(const QString& convoId) { return _notifications->setActiveConversation(convoId); }
    void clearActiveConversation(const QString& convoId, int64_t generation)
    {
        _notifications->clearActiveConversation(convoId, generation);
    }
    void setActiveCallInProgress(bool inProgress) { _notifications->setActiveCallInProgress(inProgress); }
    bool setGlobalNotificationPrivacyLevel(int64_t level)
    {
        return _notifications->setGlobalNotificationPrivacyLevel(level);
    }
    bool setChatNotificationPrivacyOverride(const QString& convoId, std::optional<int64_t> level)
    {
        return _notifications->setChatNotificationPrivacyOverride(convoId, level);
    }
    std::optional<int> getChatNotificationPrivacyOverride(const QString& convoId) const
    {
        return _notifications->getChatNotificationPrivacyOverride(convoId);
    }
    void refreshPushNotificationPolicy() { _notifications->refreshPushNotificationPolicy(); }

    // ---- Server configuration (the session's ConfigService) ----

    // Fetches and applies the signed configuration again (none before the
    // bootstrap made the repository).
    QCoro::Task<void> refreshServerConfigNow() { return _config->refreshServerConfigNow(); }
    // The applied call flags, end-to-end encryption required once the server required it.
    CallFlags callFlags() const { return _config->callFlags(); }

    // ---- Transport paths (the session's TransportPathsService) ----

    // The proxy may run: neither the user nor the server turned it off.
    bool transportPathsEnabled() const { return _transportPaths->transportPathsEnabled(); }
    // The user's own switch (the settings screen's).
    bool transportPathsUserEnabled() const { return _transportPaths->transportPathsUserEnabled(); }
    bool transportTorAllowed() const { return _transportPaths->transportTorAllowed(); }
    QString transportSocksAddr() const { return _transportPaths->transportSocksAddr(); }
    QString transportProxyHost() const { return _transportPaths->transportProxyHost(); }
    int transportProxyPort() const { return _transportPaths->transportProxyPort(); }
    bool transportReportsEnabled() const { return _transportPaths->transportReportsEnabled(); }
    // The running proxy's status; none while it does not run.
    std::optional<TransportStatus> transportStatus() const;
    // The running proxy of this runtime (none while it does not run).
    std::shared_ptr<const TransportPaths> activeTransportPaths() const
    {
        return _transportPaths->activeTransportPaths();
    }
    QCoro::Task<void> setTransportProxy(QString host, int port = 443)
    {
        return _transportPaths->setTransportProxy(std::move(host), port);
    }
    QCoro::Task<void> setTransportSocks(QString address)
    {
        return _transportPaths->setTransportSocks(std::move(address));
    }
    QCoro::Task<void> setTransportTorAllowed(bool allowed) { return _transportPaths->setTransportTorAllowed(allowed); }
    QCoro::Task<void> setTransportPathsEnabled(bool enabled)
    {
        return _transportPaths->setTransportPathsEnabled(enabled);
    }
    // A signed endpoint document from an endpoint link; true when accepted.
    QCoro::Task<bool> applyTransportEndpointsLink(QString document)
    {
        return _transportPaths->applyTransportEndpointsLink(std::move(document));
    }
    std::optional<TransportReport> buildTransportReport(int64_t nowMs) const;

    // ---- Timers (the session's ConnectivityService) ----

    void noteInteractiveActivity() { _connectivity->noteInteractiveActivity(); }

    // ---- Sending (the session's DeliveryService) ----

    using SendMessageOptions = quorvell::SendMessageOptions;
    using ControlMessageOptions = quorvell::ControlMessageOptions;
    // A direct text message to the peer's devices; fails with a state error
    // carrying the refusal's sentence.
    QCoro::Task<void> sendMessage(QString peerProfileId, QString text, SendMessageOptions options)
    {
        return _delivery->sendMessage(std::move(peerProfileId), std::move(text), std::move(options));
    }
    QCoro::Task<void> sendMessage(QString peerProfileId, QString text)
    {
        return _delivery->sendMessage(std::move(peerProfileId), std::move(text));
    }
    // One command text (or ready-made events) to the peer's devices.
    QCoro::Task<void> sendControlMessage(QString text, QString peerProfileId, ControlMessageOptions options)
    {
        return _delivery->sendControlMessage(std::move(text), std::move(peerProfileId), std::move(options));
    }
    QCoro::Task<void> sendControlMessage(QString text, QString peerProfileId)
    {
        return _delivery->sendControlMessage(std::move(text), std::move(peerProfileId));
    }
    // The peer's devices from the key server into the store and the cache.
    QCoro::Task<void> refreshContactDevices(QString profileId)
    {
        return _delivery->refreshContactDevices(std::move(profileId));
    }
    // Whether key server, session manager and relay exist (made when missing).
    QCoro::Task<bool> ensureOutgoingTransportReady() { return _delivery->ensureOutgoingTransportReady(); }

    // ---- Receiving (the session's InboundService) ----

    // The background processor's delivery callback: true = acknowledge.
    QCoro::Task<bool> handleDeliveredInBackground(QString msgId, QString ciphertextB64);
    // This device or a known own device (the session's DevicesService).
    bool isOwnDeviceId(const QString& deviceId) const { return _devices->isOwnDeviceId(deviceId); }
    // The key server confirmed that this device's registration is gone (the
    // chat list shows the notice while it is set).
    bool ownDeviceMissing() const { return _devices->ownDeviceMissing(); }
    // Ends another own device's session (the devices pane).
    QCoro::Task<bool> endDeviceSession(QString targetDeviceId)
    {
        return _devices->endDeviceSession(std::move(targetDeviceId));
    }
    // Where the inbound path hands over to subsystems not in the tree yet; an
    // empty seam gets its default.
    void setInboundHandoffs(InboundHandoffs handoffs);
    // Where services register the handlers of the inbound command kinds they
    // own. Commands of a kind without one are kept, and replayed when it
    // registers.
    InboundRouter& inboundRouter() const { return *_router; }

    // ---- Conversations, history and read marking (the session's ConversationsService) ----

    QCoro::Task<QList<Conversation>> listConversations() { return _conversations->listConversations(); }
    bool isSavedMessagesConvo(const QString& id) const { return _conversations->isSavedMessagesConvo(id); }
    std::optional<Conversation> cachedConversation(const QString& id) const
    {
        return _conversations->cachedConversation(id);
    }
    std::optional<Conversation> conversationIncludingTopics(const QString& id) const
    {
        return _conversations->conversationIncludingTopics(id);
    }
    int64_t convoPreviewEpoch(const QString& id) const { return _conversations->convoPreviewEpoch(id); }

    QCoro::Task<QList<ChatEvent>> loadEvents(QString convoId, bool applyRetention = true,
        std::optional<int64_t> atOrBeforeMs = std::nullopt, int limit = 200)
    {
        return _conversations->loadEvents(std::move(convoId), applyRetention, atOrBeforeMs, limit);
    }
    QCoro::Task<QList<ChatEvent>> loadEventsAll(QString id) { return _conversations->loadEventsAll(std::move(id)); }
    QCoro::Task<QList<ChatEvent>> loadOlderEvents(QString convoId, int64_t cursorMs, QString cursorEventId)
    {
        return _conversations->loadOlderEvents(std::move(convoId), cursorMs, std::move(cursorEventId));
    }
    QCoro::Task<int64_t> chatEventsNewerCount(int64_t afterMs, QString convoId)
    {
        return _conversations->chatEventsNewerCount(afterMs, std::move(convoId));
    }
    QCoro::Task<std::optional<int64_t>> chatNewerBoundMs(int64_t afterMs, QString convoId, int64_t n)
    {
        return _conversations->chatNewerBoundMs(afterMs, std::move(convoId), n);
    }
    QCoro::Task<std::optional<int64_t>> chatEventCreatedAtMs(QString convoId, QString messageId)
    {
        return _conversations->chatEventCreatedAtMs(std::move(convoId), std::move(messageId));
    }
    QCoro::Task<std::optional<int64_t>> chatEventWindowNeeded(QString convoId, QString messageId)
    {
        return _conversations->chatEventWindowNeeded(std::move(convoId), std::move(messageId));
    }
    QCoro::Task<bool> chatEventExists(QString convoId, QString messageId)
    {
        return _conversations->chatEventExists(std::move(convoId), std::move(messageId));
    }
    QCoro::Task<std::optional<ChatEvent>> chatEventForPayloadId(QString convoId, QString payloadEventId)
    {
        return _conversations->chatEventForPayloadId(std::move(convoId), std::move(payloadEventId));
    }

    QCoro::Task<void> markChatRead(QString convoId, std::optional<int64_t> upToCreatedAtMs = std::nullopt)
    {
        return _conversations->markChatRead(std::move(convoId), upToCreatedAtMs);
    }
    QCoro::Task<int64_t> unreadCountForConvo(QString id) { return _conversations->unreadCountForConvo(std::move(id)); }
    QCoro::Task<QList<UnreadRowRef>> unreadIncomingForConvo(QString convoId)
    {
        return _conversations->unreadIncomingForConvo(std::move(convoId));
    }

    // The one-line text of a stored event; "…" when there is none.
    QCoro::Task<QString> decryptPlainAsync(ChatEvent event)
    {
        return _conversations->decryptPlainAsync(std::move(event));
    }
    QCoro::Task<E2eEventPtr> payloadEventForChatEvent(ChatEvent event)
    {
        return _conversations->payloadEventForChatEvent(std::move(event));
    }
    QCoro::Task<QSet<QString>> editedPayloadIds(QString id) { return _conversations->editedPayloadIds(std::move(id)); }
    QCoro::Task<QList<ChatSearchHit>> searchChatMatches(
        QString convoId, std::function<bool()> isCancelled, QString query, int scanLimit, int limit = 1000)
    {
        return _conversations->searchChatMatches(
            std::move(convoId), std::move(isCancelled), std::move(query), scanLimit, limit);
    }
    QCoro::Task<void> setChatArchived(QString id, bool archived)
    {
        return _conversations->setChatArchived(std::move(id), archived);
    }
    QCoro::Task<void> setChatPinned(QString id, bool pinned)
    {
        return _conversations->setChatPinned(std::move(id), pinned);
    }
    QCoro::Task<void> setChatMuted(QString id, bool muted)
    {
        return _conversations->setChatMuted(std::move(id), muted);
    }
    QCoro::Task<void> setChatMute(QString id, bool mentionsOnly, int64_t untilMs)
    {
        return _conversations->setChatMute(std::move(id), mentionsOnly, untilMs);
    }
    QCoro::Task<bool> isChatMuted(QString id) { return _conversations->isChatMuted(std::move(id)); }
    QCoro::Task<std::optional<int64_t>> getChatAutoDeleteSeconds(QString id)
    {
        return _conversations->getChatAutoDeleteSeconds(std::move(id));
    }
    QCoro::Task<void> setChatAutoDeleteSeconds(std::optional<int64_t> seconds, QString id)
    {
        return _conversations->setChatAutoDeleteSeconds(seconds, std::move(id));
    }
    QCoro::Task<void> applyConversationRetention(QString id)
    {
        return _conversations->applyConversationRetention(std::move(id));
    }
    QCoro::Task<ConversationsService::ChatMute> getChatMute(QString id)
    {
        return _conversations->getChatMute(std::move(id));
    }

    // ---- Peer commands: edits, reactions, delete for everyone, clear
    // history, chat pins, typing (forwarded to PeerCommandsService) ----
    QCoro::Task<bool> editTextMessage(
        QString convoId, std::vector<MsgMentionV1> mentions, QString payloadEventId, QString newText)
    {
        return _peerCommands->editTextMessage(
            std::move(convoId), std::move(mentions), std::move(payloadEventId), std::move(newText));
    }
    QCoro::Task<void> toggleMessageReaction(QString convoId, QString emoji, QString payloadEventId)
    {
        return _peerCommands->toggleMessageReaction(std::move(convoId), std::move(emoji), std::move(payloadEventId));
    }
    QCoro::Task<void> broadcastReactionUpdate(QString convoId, QString emoji, QString payloadEventId, bool removed)
    {
        return _peerCommands->broadcastReactionUpdate(
            std::move(convoId), std::move(emoji), std::move(payloadEventId), removed);
    }
    QCoro::Task<QHash<QString, QList<MessageReaction>>> loadMessageReactions(QStringList ids)
    {
        return _peerCommands->loadMessageReactions(std::move(ids));
    }
    QHash<QString, QList<MessageReaction>> cachedReactionsFor(const QStringList& ids) const
    {
        return _peerCommands->cachedReactionsFor(ids);
    }
    QCoro::Task<QSet<QString>> authorizeDeleteForAll(QString convoId, std::vector<DeleteForAllCommandRow> commands)
    {
        return _peerCommands->authorizeDeleteForAll(std::move(convoId), std::move(commands));
    }
    QCoro::Task<void> clearChatHistoryEverywhere(QString convoId, std::optional<QString> directPeerProfileId = {})
    {
        return _peerCommands->clearChatHistoryEverywhere(std::move(convoId), std::move(directPeerProfileId));
    }
    QCoro::Task<std::vector<PinnedRef>> loadChatPins(QString convoId)
    {
        return _peerCommands->loadChatPins(std::move(convoId));
    }
    QCoro::Task<int64_t> broadcastChatPins(QString convoId, std::vector<PinnedRef> pins)
    {
        return _peerCommands->broadcastChatPins(std::move(convoId), std::move(pins));
    }
    QCoro::Task<void> sendTypingState(QString convoId, QString recipientProfileId, bool start)
    {
        return _peerCommands->sendTypingState(std::move(convoId), std::move(recipientProfileId), start);
    }
    bool isConversationTyping(const QString& convoId) { return _peerCommands->isConversationTyping(convoId); }
    QStringList conversationTypingProfileIds(const QString& convoId)
    {
        return _peerCommands->conversationTypingProfileIds(convoId);
    }
    // A QR pairing started here: the nonce its code carries.
    QString beginQrPairing(const QString& profileId) { return _peerCommands->beginQrPairing(profileId); }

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

    // Preference keys of the identity.
    static constexpr const char* kDeviceIdKey = "device_id";
    static constexpr const char* kProfileIdKey = "profile_id";

    // ---- Construction (app_controller.cpp) ----
    void _onChanged(const QList<Change>& changes);
    void _raiseChange(const char* what, const QString& id = QString());

    // ---- Start-up, local phase (app_controller_init.cpp) ----
    QCoro::Task<void> _runLocalPhase();
    QCoro::Task<void> _loadIdentity(PreferencesStore& prefs);
    // The profile and support fields start-up reads beside the settings.
    void _loadProfileSettings(PreferencesStore& prefs);
    QCoro::Task<void> _openStoreForStartup();
    QCoro::Task<void> _finishStartup();
    void _startupMark(const QString& phase);
    void _setAuthFlowState(AuthFlowState state, std::optional<QString> error = std::nullopt,
        std::optional<QString> failure = std::nullopt);
    bool _shouldBootstrapAuthenticatedRuntime() const;
    bool _canStartAuthenticatedRuntime() const;
    PreferencesStore& _preferences();

    // ---- The devices service's host (app_controller_devices.cpp) ----
    struct DevicesWiring;
    std::unique_ptr<DevicesHost> _makeDevicesWiring();
    // Key set-up through the devices service's queue.
    QCoro::Task<bool> _ensureKeysSetup(bool allowCreateProfile, bool allowMissingCurrentDeviceRepair = false)
    {
        return _devices->_ensureKeysSetup(allowCreateProfile, allowMissingCurrentDeviceRepair);
    }
    QCoro::Task<void> _failOutboxEncryptedUnderOldDevice();
    // The account's key-server client, made on the configured address when
    // there is none; none after dispose.
    KeysClient* _ensureKeysClient();
    // Identity changes (app_controller_identity_change.cpp).
    QCoro::Task<void> _stopRuntimeForIdentityChange();
    QCoro::Task<void> _clearLocalProfileMediaCaches();
    void _applyRuntimeResetResult(const AppRuntimeResetResult& result);
    // Stops the runtime (unless it was), makes key setup publish again,
    // resets the controller, keeps the link requests for the restarted
    // controller and asks the root for a restart. A link that
    // succeeded keeps its awaiting requests (cancelAwaitingLinkRequests
    // false).
    QCoro::Task<void> _restartForNewIdentity(std::optional<QString> nextDeviceId, QStringList ownDeviceIds,
        bool runtimeStopped = false, bool cancelAwaitingLinkRequests = true);
    QCoro::Task<void> _rotateDeviceIdentityForStateLoss(QString reason);
    // A relay client for the one signed deletion request when no relay
    // session exists; throws "Local database is not ready" without a store.
    std::unique_ptr<RelayClient> _temporaryRelayClientForAccountDeletion(
        const QString& profileId, const QString& deviceId);
    bool _handlingDeletedProfile = false;
    void _enterDesktopSignedOutMode(
        DesktopSignedOutMode mode, std::optional<QString> warning, std::optional<QString> error);

    // ---- The backup service's host (app_controller_account_backup.cpp) ----
    struct AccountBackupWiring;
    std::unique_ptr<AccountBackupHost> _makeAccountBackupWiring();
    // Guardian commands from peers go to the backup service.
    void _registerGuardianCommandHandler();
    // Session-revoked commands from own devices go to the devices service.
    void _registerSessionRevokedHandler();

    // ---- The peer commands service's host (app_controller_commands.cpp) ----
    struct PeerCommandsWiring;
    std::unique_ptr<PeerCommandsHost> _makePeerCommandsWiring();
    std::unique_ptr<PeerCommandsHost> _peerCommandsWiring;
    PeerCommandsService* _peerCommands = nullptr;

    // ---- Store and keychain recovery (app_controller_recovery.cpp) ----
    // Runs `action` again while it fails because the store is busy: up to 6
    // attempts, waiting 120 ms + 160 ms per earlier attempt on the runtime's
    // scheduler; any other failure, or the sixth busy one, is passed on
    // (defined in app_controller_store_p.h).
    template <class T> QCoro::Task<T> _retryDbBusy(std::function<QCoro::Task<T>()> action);
    QCoro::Task<void> _openStoreWithRecovery(SecureSecrets secrets, bool existed);
    QCoro::Task<void> _reopenAfterKeyUnverified(SecureSecrets secrets);
    QCoro::Task<void> _setStoreAsideAndOpenFresh(SecureSecrets secrets, bool existed, QString reason,
        std::optional<QString> knownPassphrase, bool newPassphrase);
    QCoro::Task<void> _recoverUnexpectedlyClosedDb(QString source);
    QCoro::Task<bool> _restoreQuarantinedDatabaseIfLocalIsEmpty(SecureSecrets secrets);
    QCoro::Task<void> _reconcileDbIdentityStamp();
    QCoro::Task<void> _initContentCrypto(SecureSecrets secrets);
    QCoro::Task<void> _purgeResidualDemoDataIfDisabled(PreferencesStore& prefs);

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

    // ---- Session managers of the relay runtime (app_controller_connectivity.cpp) ----
    void _createRatchetManagers();
    // The ratchet's live skip jump as the applied multi-device flags set it.
    int64_t _ratchetLiveSkipJump() const;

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
    QCoro::Task<void> _runWatchdogReliabilitySteps(bool keysHealthy);

    // ---- The delivery service's host (app_controller_delivery.cpp) ----
    // The session manager of the current identity, made once the store,
    // the key server client and the decrypt worker are there.
    void _createRatchetSessionManager();
    RelayClient* _relayClient() const;
    // The four signature headers of a key-server request signed now.
    QCoro::Task<RequestSignature> _signKeysRequest(std::function<QByteArray(int64_t, QString)> text);
    // What the delivery service reaches of the controller.
    struct DeliveryWiring;
    std::unique_ptr<DeliveryHost> _makeDeliveryWiring();
    // The receipt flush, then the relay session's outbox pump.
    QCoro::Task<void> _flushPendingReceiptsAndPumpOutbox(std::weak_ptr<RelaySession> relay);

    // ---- Receiving (app_controller_inbound_host.cpp) ----
    // What the inbound service reaches of the controller.
    struct InboundWiring;
    std::unique_ptr<InboundHost> _makeInboundHost();

    // ---- The settings service's host (app_controller_settings.cpp) ----
    struct SettingsWiring;
    std::unique_ptr<SettingsHost> _makeSettingsWiring();

    // ---- The conversations service's host (app_controller_conversations_host.cpp) ----
    struct ConversationsWiring;
    std::unique_ptr<ConversationsHost> _makeConversationsWiring();

    RuntimeContext& _ctx;
    bool _disposed = false;
    // Set when dispose has closed everything: no change is raised after it.
    bool _changesClosed = false;

    // The lock manager, decrypt worker, preferences, store, content cipher,
    // clients and session managers belong to the account's session
    // (AccountResources); the names the controller's families use for them
    // are declared after _session.

    // Shared by the services that register inbound command handlers.
    std::unique_ptr<InboundRouter> _router = std::make_unique<InboundRouter>();

    // The controller's own runtime state.
    IdentityState _identity;
    ServiceState _service;
    StartupState _startup;
    int64_t _changedCount = 0;

    // Bookkeeping of the method families.
    ProfilePublishState _profilePublish;
    RecoveryState _recovery;
    SupportState _support;

    // What the configuration service reaches of the controller
    // (app_controller_config_p.h); it outlives the session.
    struct ConfigWiring;
    std::unique_ptr<ConfigWiring> _configWiring;
    // What the connectivity service reaches of the controller
    // (app_controller_connectivity_p.h); it outlives the session.
    struct ConnectivityWiring;
    std::unique_ptr<ConnectivityWiring> _connectivityWiring;
    // What the conversations and inbound services reach of the controller;
    // they outlive the session.
    std::unique_ptr<ConversationsHost> _conversationsWiring;
    std::unique_ptr<InboundHost> _inboundHost;
    // What the delivery service reaches of the controller
    // (app_controller_delivery.cpp); it outlives the session.
    std::unique_ptr<DeliveryHost> _deliveryWiring;
    // What the devices service reaches of the controller; it outlives the
    // session.
    std::unique_ptr<DevicesHost> _devicesWiring;
    // Linking, history transfer and offline files: what their services
    // reach of the controller (app_controller_link.cpp), and the services.
    struct LinkWiring;
    struct HistoryWiring;
    struct OfflineWiring;
    struct LinkAttachments;
    void _makeLinkWirings();
    void _addLinkServices();
    // The profiles service and what it reaches of the controller
    // (app_controller_profiles.cpp).
    struct ProfilesWiring;
    void _addProfilesService();
    QCoro::Task<void> _runWatchdogProfileSteps(bool keysHealthy);
    std::shared_ptr<ProfilesWiring> _profilesWiring;
    ProfilesService* _profiles = nullptr;
    std::unique_ptr<DesktopLinkHost> _linkWiring;
    std::unique_ptr<HistoryTransferHost> _historyWiring;
    std::unique_ptr<OfflineEnvelopeHost> _offlineWiring;
    DesktopLinkService* _desktopLink = nullptr;
    HistoryTransferService* _history = nullptr;
    OfflineEnvelopeService* _offline = nullptr;
    // What the backup service reaches of the controller; it outlives the
    // session.
    std::unique_ptr<AccountBackupHost> _accountBackupWiring;
    // Delivery reliability (receipt flush, reset pings, heal throttle), a
    // service of the session; its host (app_controller_reliability.cpp)
    // outlives the session.
    struct ReliabilityWiring;
    std::unique_ptr<ReliabilityHost> _reliabilityWiring;
    ReliabilityService* _reliability = nullptr;
    void _addReliabilityService();
    // The relay coming up drains the reset retry queue; its first drain
    // opens the heal detector gate.
    void _wrapRelayEventsForReliability(
        std::function<void(RelaySession*, bool)>& onConnectionChanged, std::function<void()>& onFirstDrain);
    // What the transport paths and foreground services reach of the
    // controller (app_controller_paths_p.h); it outlives the session.
    struct PathsWiring;
    std::unique_ptr<PathsWiring> _pathsWiring;
    // What the settings service reaches of the controller
    // (app_controller_settings.cpp); it outlives the session.
    std::unique_ptr<SettingsHost> _settingsWiring;
    // Incoming-message notifications, a service of the session, and what it
    // reaches of the controller (app_controller_notifications.cpp).
    struct NotificationsWiring;
    std::unique_ptr<NotificationsHost> _makeNotificationsWiring();
    std::unique_ptr<NotificationsHost> _notificationsWiring;
    NotificationsService* _notifications = nullptr;
    // The services of the signed-in account, stopped and destroyed in
    // reverse order of creation.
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
    // The interface preferences and language, a service of the session;
    // _settings is its state, which the families still in the controller
    // read (and the background fetch's privacy audience, haptics, load).
    SettingsService* _settingsService;
    SettingsState& _settings;
    // The server configuration and the rollout flags as applied, a service
    // of the session.
    ConfigService* _config;
    // The conversation list with its cache, history paging, read marking
    // and the stored events' text, a service of the session; it asks the
    // controller what it needs through ConversationsHost.
    ConversationsService* _conversations = nullptr;
    // The own devices and the desktop link requests, a service of the
    // session; it asks the controller what it needs through DevicesHost.
    DevicesService* _devices = nullptr;
    // Safe backups, their restore, the automatic backup, the server copy and
    // recovery, a service of the session; it asks the controller what it
    // needs through AccountBackupHost.
    AccountBackupService* _accountBackup = nullptr;
    // The delivery service (sending, control messages, the no-device queue,
    // the receipt flush), a service of the session; it asks the controller
    // what it needs through DeliveryHost.
    DeliveryService* _delivery = nullptr;
    // The inbound service (the delivery handler, failure verdicts, the
    // payload dispatcher), a service of the session; it asks the controller
    // what it needs through InboundHost.
    InboundService* _inboundService = nullptr;
    // The connectivity service (relay binding, the running system's timers,
    // the network phase), a service of the session; it asks the controller
    // what it needs through ConnectivityHost.
    ConnectivityService* _connectivity;
    // The local transport proxy, its settings and report, a service of the
    // session.
    TransportPathsService* _transportPaths = nullptr;
    // The window switch, the background connection policy and the power and
    // reachability watchers, a service of the session.
    ForegroundService* _foreground = nullptr;

public:
    // ---- Contacts, requests, blocking, contact devices, profile ids
    // (contacts/, wired in app_controller_contacts.cpp) ----
    ContactsService& contacts() { return *_contacts; }
    QCoro::Task<std::vector<Contact>> listContacts() { return _contacts->listContacts(); }
    QCoro::Task<std::vector<UserLookupResult>> lookupUsers(QString query) { return _contacts->lookupUsers(query); }
    QCoro::Task<void> acceptRequest(QString peer) { return _contacts->acceptRequest(peer); }
    QCoro::Task<void> setProfileBlocked(bool blocked, bool deleteChats, QString peer)
    {
        return _contacts->setProfileBlocked(blocked, deleteChats, peer);
    }
    QString buildProfileShareLink(const QString& profileId) const
    {
        return _contacts->buildProfileShareLink(profileId);
    }

private:
    struct ContactsWiring;
    void _addContactsService();
    std::unique_ptr<ContactsWiring> _contactsWiring;
    std::unique_ptr<PeerProfileDirectory> _peerProfiles;
    ContactsService* _contacts = nullptr;
};

} // namespace quorvell
