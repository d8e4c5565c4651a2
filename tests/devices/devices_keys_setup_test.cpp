// Key set-up of the devices service against the loopback key server, one
// runtime per device: a fresh install registers and publishes, the queue
// runs one job at a time and a caller's time limit does not stop it, only a
// definite identity rejection replaces the device identity, refusals sign
// the desktop out, and the signed reads back off on rate limits.

#include "devices/devices_service.h"

#include "core/base64.h"
#include "core/preferences_store.h"
#include "l10n/app_localizations.h"
#include "security/secure_secrets.h"
#include "support/fakes/fake_key_server.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <array>
#include <ctime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

class KeysSetupHost : public DevicesHost {
public:
    KeysSetupHost(TestRuntime& rt, FakeKeyServer& server)
        : rt(rt)
        , server(server)
    {
    }
    QString devicesOwnDeviceId() const override { return deviceId; }
    PreferencesStore& devicesPreferences() override { return *rt.prefs; }
    bool devicesChangesOpen() const override { return true; }
    QString devicesProfileId() const override { return profileId; }
    void devicesSetProfileId(const std::optional<QString>& id) override
    {
        profileId = id.value_or(QString());
        if (id) {
            rt.prefs->setString(QStringLiteral("profile_id"), *id);
        } else {
            rt.prefs->remove(QStringLiteral("profile_id"));
        }
    }
    void devicesSetDeviceId(const QString& id) override
    {
        deviceId = id;
        rt.prefs->setString(QStringLiteral("device_id"), id);
    }
    KeysClient* devicesKeysClient() override
    {
        if (!keys) {
            keys = devicesTemporaryKeysClient();
        }
        return keys.get();
    }
    KeysClient* devicesExistingKeysClient() override { return keys.get(); }
    std::unique_ptr<KeysClient> devicesTemporaryKeysClient() override
    {
        return std::make_unique<KeysClient>(
            rt.ctx, QUrl(QString::fromStdString(server.baseUrl())), QStringLiteral("1"), server.responseKeys());
    }
    PrekeyFlags devicesPrekeyFlags() const override { return PrekeyFlags::defaults(); }
    bool devicesRequiresProfileSelection() const override { return false; }
    bool devicesTransportBlocked() const override { return false; }
    void devicesSetKeysOnline(bool online) override { keysOnline = online; }
    void devicesSetStartupWarning(const std::optional<QString>& w) override { warning = w; }
    bool devicesLocalDatabaseFileExists() const override { return false; }
    QCoro::Task<void> devicesFailOutboxEncryptedUnderOldDevice() override
    {
        ++outboxFailures;
        co_return;
    }
    QCoro::Task<void> devicesUpsertDeviceProfile(QString, QString) override { co_return; }
    void devicesEnterSignedOutMode(
        DesktopSignedOutMode mode, std::optional<QString> w, std::optional<QString> error) override
    {
        signedOut = mode;
        warning = w;
        signedOutError = error;
    }
    void devicesStartServerConfigBootstrap() override { ++configBootstraps; }
    void devicesStartIdentityAnnounceSweep() override { }
    bool devicesDeviceCheckActive() const override { return false; }
    QCoro::Task<std::optional<int64_t>> devicesRebindRelayMailbox(QString) override { co_return std::nullopt; }
    QCoro::Task<void> devicesResetProfileAndLocalData() override
    {
        ++resets;
        co_return;
    }
    void devicesResyncPushTokens() override { ++pushResyncs; }
    QCoro::Task<std::optional<QStringList>> devicesStoreDeviceIdsForProfile(QString profile) override
    {
        co_return storeDevices.value(profile);
    }
    QCoro::Task<std::optional<QHash<QString, QString>>> devicesContactProfilesForDeviceIds(QStringList ids) override
    {
        QHash<QString, QString> known;
        for (const QString& id : ids) {
            if (contactOwners.contains(id)) {
                known.insert(id, contactOwners.value(id));
            }
        }
        co_return known;
    }
    QCoro::Task<std::optional<int64_t>> devicesDeleteQuarantineFromSender(QString sender) override
    {
        purgedSenders << sender;
        co_return 3;
    }
    QCoro::Task<std::optional<QStringList>> devicesRecentConversationIds(int limit) override
    {
        lastConvoLimit = limit;
        co_return convoIds;
    }
    QCoro::Task<void> devicesSendSessionRevoked(QString text, QString profile, QString target) override
    {
        revokeSends.push_back({text, profile, target});
        if (revokeSendHangsMs > 0) {
            co_await rt.ctx.scheduler().sleep(revokeSendHangsMs);
        }
    }
    QCoro::Task<void> devicesSendDurableTypingStop(QString peer) override
    {
        typingStops.push_back({peer, rt.nowMs()});
        if (peer == u"peer-fails") {
            throw std::runtime_error("no devices");
        }
        co_return;
    }
    void devicesNotifyServiceChanged() override { ++serviceChanges; }

    TestRuntime& rt;
    FakeKeyServer& server;
    std::unique_ptr<KeysClient> keys;
    QString deviceId;
    QString profileId;
    bool keysOnline = false;
    std::optional<QString> warning;
    std::optional<DesktopSignedOutMode> signedOut;
    std::optional<QString> signedOutError;
    int outboxFailures = 0;
    int configBootstraps = 0;
    int pushResyncs = 0;
    int resets = 0;
    QHash<QString, QStringList> storeDevices;
    QHash<QString, QString> contactOwners;
    QStringList purgedSenders;
    QStringList convoIds;
    int lastConvoLimit = 0;
    std::vector<std::array<QString, 3>> revokeSends;
    int64_t revokeSendHangsMs = 0;
    std::vector<std::pair<QString, int64_t>> typingStops;
    int serviceChanges = 0;
};

// One device: its own runtime (on the real clock, as the key server checks
// signing times), host and service.
struct KeysDevice {
    explicit KeysDevice(FakeKeyServer& server)
        : host(rt, server)
    {
        rt.installPrefs();
    }
    ~KeysDevice()
    {
        if (host.keys) {
            host.keys->close();
        }
    }

    // Runs the task on the real event loop; every few turns a short timer
    // that is due (a back-off, never a request's time limit) has virtual
    // time jump to it.
    template <class T> T run(QCoro::Task<T> task, std::function<void()> eachTurn = {})
    {
        auto started = startTask(std::move(task));
        QElapsedTimer real;
        real.start();
        int idleTurns = 0;
        while (!started.done()) {
            if (real.elapsed() > scaledWaitMs(20'000)) {
                throw TaskTimedOut();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            TestRuntime::drainEvents();
            if (eachTurn) {
                eachTurn();
            }
            ++idleTurns;
            const auto due = rt.scheduler->nextDueMs();
            if (idleTurns >= 3 && due && *due - rt.nowMs() <= kLongestBackoffMs) {
                waitedMs += *due - rt.nowMs();
                rt.advanceMs(std::max<int64_t>(0, *due - rt.nowMs()));
                idleTurns = 0;
            }
        }
        return started.take();
    }

    static constexpr int64_t kLongestBackoffMs = 2'000;
    TestRuntime rt{QDateTime::currentMSecsSinceEpoch()};
    KeysSetupHost host;
    DevicesService devices{rt.ctx, host};
    int64_t waitedMs = 0;
};

class DevicesKeysSetupTest : public ::testing::Test {
protected:
    FakeKeyServer server;
};

TEST_F(DevicesKeysSetupTest, AFreshInstallMakesAProfileRegistersAndPublishes)
{
    KeysDevice d(server);
    EXPECT_TRUE(d.run(d.devices._ensureKeysSetup(true)));

    ASSERT_EQ(server.createdProfiles().size(), 1u);
    const std::string profile = server.createdProfiles().front();
    EXPECT_EQ(d.host.profileId.toStdString(), profile);
    EXPECT_FALSE(d.host.deviceId.isEmpty());
    EXPECT_EQ(server.devicesOf(profile), std::vector<std::string>{d.host.deviceId.toStdString()});
    const auto published = server.published(d.host.deviceId.toStdString());
    ASSERT_FALSE(published.is_null());
    EXPECT_EQ(published.at("one_time_prekeys").size(), 20u);
    EXPECT_EQ(d.rt.prefs->getString(QStringLiteral("profile_id")), d.host.profileId);
    const QString publishedKey = QStringLiteral("keys_published_v1/%1/%2").arg(d.host.profileId, d.host.deviceId);
    EXPECT_TRUE(d.rt.prefs->getBool(publishedKey).value_or(false));
    EXPECT_FALSE(
        runTask(SecureSecrets::create(d.rt.ctx).getProfileSecretB64(d.host.profileId)).value_or(QString()).isEmpty());
    EXPECT_TRUE(d.devices.isOwnDeviceId(d.host.deviceId));
    EXPECT_EQ(d.host.pushResyncs, 1);
    EXPECT_EQ(d.host.configBootstraps, 1);

    // A second set-up finds everything current: nothing is published again.
    const auto firstNonce = published.at("nonce_b64");
    EXPECT_TRUE(d.run(d.devices._ensureKeysSetup(false)));
    EXPECT_EQ(server.published(d.host.deviceId.toStdString()).at("nonce_b64"), firstNonce);
    EXPECT_EQ(server.createdProfiles().size(), 1u);
}

TEST_F(DevicesKeysSetupTest, WithoutAProfileAndWithoutCreationNothingIsAskedAndALocalProfileIsCleared)
{
    KeysDevice d(server);
    d.host.devicesSetProfileId(QStringLiteral("LOCAL-1"));
    d.host.devicesSetDeviceId(QStringLiteral("dev-kept"));
    EXPECT_FALSE(d.run(d.devices._ensureKeysSetup(false)));
    EXPECT_TRUE(d.host.profileId.isEmpty());
    EXPECT_FALSE(d.rt.prefs->getString(QStringLiteral("profile_id")).has_value());
    EXPECT_EQ(d.host.deviceId, QStringLiteral("dev-kept"));
    EXPECT_TRUE(server.registrations().empty());
    EXPECT_TRUE(server.createdProfiles().empty());
}

TEST_F(DevicesKeysSetupTest, OverlappingCallersQueueOneJobAtATimeAndAShortWaitDoesNotStopTheJob)
{
    KeysDevice d(server);
    // The first caller gives up after 1 ms; its job still runs to its end,
    // and the second caller's job starts only after it.
    auto impatient = [](DevicesService& devices, Scheduler& scheduler) -> QCoro::Task<bool> {
        QCoro::Task<bool> setup = devices._ensureKeysSetup(true);
        const std::optional<bool> answer = co_await awaitWithTimeout(scheduler, std::move(setup), 1);
        co_return answer.has_value();
    };
    auto first = startTask(impatient(d.devices, d.rt.ctx.scheduler()));
    d.rt.advanceMs(1);
    EXPECT_TRUE(spinUntil([&] { return first.done(); }));
    EXPECT_FALSE(first.take());
    EXPECT_TRUE(d.run(d.devices._ensureKeysSetup(true)));

    EXPECT_EQ(server.createdProfiles().size(), 1u);
    QStringList order;
    for (const QString& line : d.rt.logLines) {
        for (const char* step : {"start", "done"}) {
            if (line.contains(QStringLiteral("keys_setup")) && line.contains(QLatin1String(step))
                && !line.contains(QStringLiteral("enqueue"))) {
                order << QLatin1String(step) + (line.contains(QStringLiteral("job=1")) ? u'1' : u'2');
            }
        }
    }
    EXPECT_EQ(order, (QStringList{"start1", "done1", "start2", "done2"})) << d.rt.logLines.join(u'\n').toStdString();
}

TEST_F(DevicesKeysSetupTest, AnUnacceptedRegistrationKeepsTheIdentityAndBacksOff)
{
    KeysDevice d(server);
    auto refusals = std::make_shared<std::atomic<int>>(2);
    server.registerScript = [refusals](const std::string&) -> std::optional<nlohmann::ordered_json> {
        if (refusals->fetch_sub(1) > 0) {
            return nlohmann::ordered_json{{"ok", false}};
        }
        return std::nullopt;
    };
    EXPECT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    const auto regs = server.registrations();
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(regs[0], regs[1]);
    EXPECT_EQ(regs[1], regs[2]);
    EXPECT_EQ(regs[2], d.host.deviceId.toStdString());
    EXPECT_EQ(d.host.outboxFailures, 0);
    EXPECT_FALSE(d.rt.prefs->getString(QStringLiteral("pending_device_deletes_v1")).has_value());
    EXPECT_GE(d.waitedMs, 400 + 800);
}

TEST_F(DevicesKeysSetupTest, ARejectedIdentityIsReplacedOnceAndTheOldDeviceQueuedForDeletion)
{
    KeysDevice d(server);
    auto rejected = std::make_shared<std::atomic<bool>>(false);
    server.registerScript = [rejected](const std::string&) -> std::optional<nlohmann::ordered_json> {
        if (!rejected->exchange(true)) {
            return nlohmann::ordered_json{{"ok", false}, {"error_code", "signature_invalid"}, {"error_message", "x"}};
        }
        return std::nullopt;
    };
    // A profile and device the server knows, with an old replacement hint.
    EXPECT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    const QString profile = d.host.profileId;
    const auto regs = server.registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_NE(regs[0], regs[1]);
    EXPECT_EQ(d.host.outboxFailures, 1);
    const QString queued = d.rt.prefs->getString(QStringLiteral("pending_device_deletes_v1")).value_or(QString());
    EXPECT_TRUE(queued.contains(QString::fromStdString(regs[0]))) << queued.toStdString();
    EXPECT_TRUE(queued.contains(profile));
}

struct RefusalCase {
    const char* code;
    const char* message;
    DesktopSignedOutMode mode;
    const char* shown; // the exception's text (a prefix)
    int64_t minWaitMs;
};

TEST_F(DevicesKeysSetupTest, RefusalsSignTheDesktopOutWithTheirText)
{
    const RefusalCase cases[] = {
        {"device_unlinked", "gone", DesktopSignedOutMode::unlinked,
            "This computer was unlinked from your Quorvell ID. "
            "Link it again",
            0},
        {"profile_device_limit_reached", "Too many devices on this profile.", DesktopSignedOutMode::unauthenticated,
            "Too many devices on this profile.", 0},
        {"clock_skew", "Your clock is off.", DesktopSignedOutMode::unauthenticated, "Your clock is off.", 400 + 800},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.code);
        FakeKeyServer keys;
        KeysDevice d(keys);
        const std::string code = c.code;
        const std::string message = c.message;
        keys.registerScript = [code, message](const std::string&) -> std::optional<nlohmann::ordered_json> {
            return nlohmann::ordered_json{{"ok", false}, {"error_code", code}, {"error_message", message}};
        };
        try {
            d.run(d.devices._ensureKeysSetup(true));
            ADD_FAILURE() << "set-up succeeded";
        } catch (const CurrentDeviceRelinkRequiredException& e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.shown))) << e.message().toStdString();
        }
        EXPECT_EQ(d.host.signedOut, c.mode);
        EXPECT_GE(d.waitedMs, c.minWaitMs);
        // Never a new identity for a refusal that is not about it.
        EXPECT_EQ(d.host.outboxFailures, 0);
    }
}

TEST_F(DevicesKeysSetupTest, ADeviceTheAccountNoLongerListsIsSignedOutUnlessRepairIsAllowed)
{
    KeysDevice d(server);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    const QString removed = d.host.deviceId;
    // Another device of the account removed this one: the account lists
    // only the phone (the server still knows this device's key, so its
    // signed list request is answered).
    server.addDevice(d.host.profileId.toStdString(), "dev-phone", QByteArray(32, 'p'));
    const QByteArray identityPub = b64Decode(
        QString::fromStdString(server.published(removed.toStdString()).at("identity_key_pub_b64").get<std::string>()))
                                       .value_or(QByteArray());
    server.addDevice("prof-elsewhere", removed.toStdString(), identityPub);

    EXPECT_THROW(d.run(d.devices._ensureKeysSetup(false)), CurrentDeviceRelinkRequiredException);
    EXPECT_EQ(d.host.signedOut, DesktopSignedOutMode::currentDeviceRemoved);
    EXPECT_EQ(d.host.signedOutError,
        QStringLiteral("This desktop device was removed from your Quorvell ID. Sign in "
                       "again from your primary device to continue."));

    // The repair registers the same device again, at most once per 20 s.
    d.host.signedOut.reset();
    d.rt.prefs->setBool(QStringLiteral("allow_missing_current_device_repair_once_v1"), true);
    EXPECT_TRUE(d.run(d.devices._repairKeysIdentityForSendOnce()));
    EXPECT_TRUE(d.host.keysOnline);
    EXPECT_EQ(d.host.deviceId, removed);
    EXPECT_FALSE(server.published(removed.toStdString()).is_null());
    EXPECT_FALSE(d.rt.prefs->containsKey(QStringLiteral("allow_missing_current_device_repair_once_v1")));
    const size_t registrations = server.registrations().size();
    EXPECT_FALSE(d.run(d.devices._repairKeysIdentityForSendOnce()));
    EXPECT_EQ(server.registrations().size(), registrations);
}

TEST_F(DevicesKeysSetupTest, ARateLimitedBundleFetchBacksOff400900And1600Ms)
{
    KeysDevice d(server);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    const QString profile = d.host.profileId;
    for (const int limited : {3, 4}) {
        SCOPED_TRACE(limited);
        d.rt.logLines.clear();
        d.waitedMs = 0;
        server.bundleFailureStatus = 429;
        auto stopAfter = [&] {
            if (d.rt.countLog(QStringLiteral("bundle_fetch_rate_limited")) >= limited) {
                server.bundleFailureStatus = 0;
            }
        };
        if (limited == 3) {
            const std::vector<Json> bundles = d.run(d.devices._fetchBundleAuthed(profile), stopAfter);
            EXPECT_EQ(bundles.size(), 1u);
            EXPECT_EQ(d.waitedMs, 400 + 900 + 1600);
        } else {
            EXPECT_THROW(d.run(d.devices._fetchBundleAuthed(profile)), KeysError);
        }
        EXPECT_EQ(d.rt.countLog(QStringLiteral("bundle_fetch_rate_limited")), 3);
    }
}

TEST_F(DevicesKeysSetupTest, SignedReadsNeedTheDeviceIds)
{
    KeysDevice d(server);
    d.host.devicesKeysClient();
    d.host.devicesSetProfileId(QStringLiteral("prof-x"));
    try {
        d.run(d.devices._fetchBundleAuthed(QStringLiteral("prof-peer")));
        ADD_FAILURE() << "no error";
    } catch (const DevicesStateError& e) {
        EXPECT_STREQ(e.what(), "keys device-auth not ready (device_id/identity material unavailable)");
    }
    EXPECT_FALSE(d.run(d.devices._desktopSelfStatus()).has_value());
}

TEST_F(DevicesKeysSetupTest, TheAccountsOtherDevicesBecomeOwnDevicesAndThePersistedListKeepsThe32Newest)
{
    KeysDevice d(server);
    QStringList old;
    for (int i = 0; i < 32; ++i) {
        old << QStringLiteral("old-%1").arg(i);
    }
    d.rt.prefs->setStringList(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey), old);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    server.addDevice(d.host.profileId.toStdString(), "dev-phone", QByteArray(32, 'p'));
    d.run(d.devices._refreshKnownOwnDeviceIdsFromServer());

    const QStringList persisted
        = d.rt.prefs->getStringList(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey)).value_or(QStringList());
    ASSERT_EQ(persisted.size(), 32);
    EXPECT_EQ(persisted.mid(0, 30), old.mid(2));
    EXPECT_EQ(QSet<QString>(persisted.begin() + 30, persisted.end()),
        (QSet<QString>{d.host.deviceId, QStringLiteral("dev-phone")}));
    EXPECT_TRUE(d.devices.isOwnDeviceId(QStringLiteral("dev-phone")));
    EXPECT_EQ(d.run(d.devices.listMyDeviceIds()).size(), 2);
}

TEST_F(DevicesKeysSetupTest, TheSixthBadSignatureInARowSignsTheDesktopOutOnce)
{
    KeysDevice d(server);
    for (int i = 0; i < 5; ++i) {
        d.devices._onRelaySaysBadSignature();
    }
    d.devices._onRelayAcceptedOwnDevice();
    for (int i = 0; i < 5; ++i) {
        d.devices._onRelaySaysBadSignature();
    }
    EXPECT_FALSE(d.host.signedOut.has_value());
    d.devices._onRelaySaysBadSignature();
    EXPECT_EQ(d.host.signedOut, DesktopSignedOutMode::unlinked);
    d.host.signedOut.reset();
    d.devices._onRelaySaysBadSignature();
    EXPECT_FALSE(d.host.signedOut.has_value());
    try {
        d.run(d.devices.listMyDeviceIds());
        ADD_FAILURE() << "no error";
    } catch (const DevicesStateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
            QStringLiteral("Профиль ещё не инициализирован. Завершите подключение к серверу."));
    }
}

// Each probe is awaited in real time (its request goes to the loopback
// server); only then does virtual time move on to the next probe. Answers
// when the last probe ran, after the command.
int64_t confirmRevocationStepByStep(KeysDevice& d, std::function<void(int probes)> afterProbe)
{
    const int64_t start = d.rt.nowMs();
    int64_t lastProbeAt = start;
    auto task = startTask(d.devices._resetAfterServerConfirmsRevocation(
        QStringLiteral("end_session"), QStringLiteral("dev-phone"), QStringLiteral("dev-phone")));
    for (int probe = 1; probe <= 5 && !task.done(); ++probe) {
        EXPECT_TRUE(spinUntil([&] {
            TestRuntime::drainEvents();
            return task.done() || d.rt.countLog(QStringLiteral("confirm_probe")) >= probe;
        }));
        if (d.rt.countLog(QStringLiteral("confirm_probe")) < probe) {
            break;
        }
        lastProbeAt = d.rt.nowMs();
        afterProbe(probe);
        if (d.rt.countLog(QStringLiteral("registration=gone")) > 0) {
            break;
        }
        if (probe < 5) {
            d.rt.advanceMs(DevicesService::kSessionRevokeConfirmDelaysMs[probe]);
        }
    }
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return task.done();
    }));
    task.take();
    return lastProbeAt - start;
}

TEST_F(DevicesKeysSetupTest, ARevocationResetsOnlyOnceTheKeyServerNoLongerKnowsTheDevice)
{
    KeysDevice d(server);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    // Still registered: five probes over 133 s, then the command is ignored.
    EXPECT_EQ(confirmRevocationStepByStep(d, [](int) {}), 133'000);
    EXPECT_EQ(d.host.resets, 0);
    EXPECT_EQ(d.rt.countLog(QStringLiteral("registration=present")), 5);
    EXPECT_EQ(d.rt.countLog(QStringLiteral("ignored_unconfirmed")), 1);
    EXPECT_FALSE(d.devices.sessionRevokeConfirmationRunning());

    // Removed on the server after the third probe: the fourth, 43 s after
    // the command, finds it gone and the computer is reset.
    d.rt.logLines.clear();
    const std::string device = d.host.deviceId.toStdString();
    const int64_t waited = confirmRevocationStepByStep(d, [&](int probes) {
        if (probes == 3) {
            server.removeDevice(device);
        }
    });
    EXPECT_EQ(d.host.resets, 1);
    EXPECT_EQ(waited, 43'000);
    EXPECT_EQ(d.rt.countLog(QStringLiteral("self_evicted")), 1);
}

// Waits (in real time) until the service has parked on a timer of the
// scheduler, then moves virtual time by `ms`.
void advanceOnceParked(KeysDevice& d, int64_t ms)
{
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return d.rt.scheduler->nextDueMs().has_value();
    }));
    d.rt.advanceMs(ms);
}

bool waitForLogCount(KeysDevice& d, const QString& needle, int count)
{
    return spinUntil([&] {
        TestRuntime::drainEvents();
        return d.rt.countLog(needle) == count;
    });
}

// The first probe answered gone: the service waits 120 s for the second
// (and not for the lookup's own time limit).
bool waitForReprobeWait(KeysDevice& d)
{
    return spinUntil([&] {
        TestRuntime::drainEvents();
        const auto due = d.rt.scheduler->nextDueMs();
        return due && *due - d.rt.nowMs() == DevicesService::kUnknownDeviceReprobeAfterMs;
    });
}

TEST_F(DevicesKeysSetupTest, UnknownDeviceReportsAreProbedAtMostEveryTenMinutes)
{
    // Without a key-server client every probe answers unknown at once.
    KeysDevice d(server);
    d.host.profileId = QStringLiteral("prof-1");
    d.host.deviceId = QStringLiteral("dev-self");
    const QString probe = QStringLiteral("unknown_device_probe");
    d.devices._onRelaySaysUnknownDevice();
    ASSERT_TRUE(waitForLogCount(d, probe, 1));
    d.rt.advanceMs(300'000);
    d.devices._onRelaySaysUnknownDevice();
    d.rt.advanceMs(299'999);
    d.devices._onRelaySaysUnknownDevice();
    TestRuntime::drainEvents();
    EXPECT_EQ(d.rt.countLog(probe), 1);
    d.rt.advanceMs(1);
    d.devices._onRelaySaysUnknownDevice();
    ASSERT_TRUE(waitForLogCount(d, probe, 2));
    EXPECT_EQ(d.rt.countLog(QStringLiteral("registration=unknown")), 2);
    EXPECT_FALSE(d.devices.ownDeviceMissing());
}

TEST_F(DevicesKeysSetupTest, ADeviceTheKeyServerCallsGoneTwiceIsMarkedMissingUntilTheNextAcceptedPull)
{
    KeysDevice d(server);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    server.removeDevice(d.host.deviceId.toStdString());
    d.devices._onRelaySaysUnknownDevice();
    // The first answer only starts the 120 s wait; the second confirms.
    ASSERT_TRUE(waitForReprobeWait(d));
    d.rt.advanceMs(DevicesService::kUnknownDeviceReprobeAfterMs - 1);
    TestRuntime::drainEvents();
    EXPECT_FALSE(d.devices.ownDeviceMissing());
    d.rt.advanceMs(1);
    ASSERT_TRUE(waitForLogCount(d, QStringLiteral("unknown_device_probe"), 1));
    EXPECT_EQ(d.rt.countLog(QStringLiteral("registration=gone")), 1);
    EXPECT_TRUE(d.devices.ownDeviceMissing());
    EXPECT_EQ(d.host.serviceChanges, 1);
    // While marked, reports are ignored; an accepted pull clears the mark.
    d.devices._onRelaySaysUnknownDevice();
    TestRuntime::drainEvents();
    EXPECT_FALSE(d.rt.scheduler->nextDueMs().has_value());
    d.devices._onRelayAcceptedOwnDevice();
    EXPECT_FALSE(d.devices.ownDeviceMissing());
    EXPECT_EQ(d.rt.countLog(QStringLiteral("own_device_back")), 1);
    EXPECT_EQ(d.host.serviceChanges, 2);
}

TEST_F(DevicesKeysSetupTest, ADeviceIdReplacedDuringTheWaitEndsTheProbe)
{
    KeysDevice d(server);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    server.removeDevice(d.host.deviceId.toStdString());
    d.devices._onRelaySaysUnknownDevice();
    ASSERT_TRUE(waitForReprobeWait(d));
    d.host.deviceId = QStringLiteral("dev-replaced");
    d.rt.advanceMs(DevicesService::kUnknownDeviceReprobeAfterMs);
    TestRuntime::drainEvents();
    EXPECT_EQ(d.rt.countLog(QStringLiteral("unknown_device_probe")), 0);
    EXPECT_FALSE(d.devices.ownDeviceMissing());
}

TEST_F(DevicesKeysSetupTest, StoredOwnDevicesOfAnotherProfileAreDroppedAndSelfSentQuarantineIsPurged)
{
    KeysDevice d(server);
    d.host.profileId = QStringLiteral("prof-1");
    d.host.deviceId = QStringLiteral("dev-self");
    d.rt.prefs->setStringList(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey),
        {QStringLiteral("dev-other"), QStringLiteral("dev-kept")});
    d.devices._resetKnownOwnDeviceIds(d.host.deviceId, *d.rt.prefs);
    d.host.storeDevices.insert(QStringLiteral("prof-1"), {QStringLiteral(" dev-store "), QString()});
    // The contact table gives dev-other to someone else and knows dev-store
    // as the own profile's; dev-kept it does not know.
    d.host.contactOwners.insert(QStringLiteral("dev-other"), QStringLiteral("prof-2"));
    d.host.contactOwners.insert(QStringLiteral("dev-store"), QStringLiteral("prof-1"));
    d.host.contactOwners.insert(QStringLiteral("dev-self"), QStringLiteral("prof-2"));

    d.rt.drive(d.devices._loadKnownOwnDeviceIdsFromDb());
    EXPECT_TRUE(d.devices.isOwnDeviceId(QStringLiteral("dev-store")));
    EXPECT_TRUE(d.devices.isOwnDeviceId(QStringLiteral("dev-kept")));
    EXPECT_TRUE(d.devices.isOwnDeviceId(QStringLiteral("dev-self")));
    EXPECT_FALSE(d.devices.isOwnDeviceId(QStringLiteral("dev-other")));
    EXPECT_EQ(d.rt.prefs->getStringList(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey)),
        QStringList{QStringLiteral("dev-kept")});
    EXPECT_EQ(d.rt.countLog(QStringLiteral("foreign_dropped")), 1);
    EXPECT_EQ(d.rt.countLog(QStringLiteral("n=1")), 1);

    d.rt.drive(d.devices._purgeSelfQuarantine());
    EXPECT_EQ(d.host.purgedSenders, QStringList{QStringLiteral("dev-self")});
    EXPECT_EQ(d.rt.countLog(QStringLiteral("removed=3")), 1);
}

struct EndSessionRefusal {
    const char* name;
    const char* profileId;
    const char* target;
    const char* text;
};

TEST_F(DevicesKeysSetupTest, EndingASessionIsRefusedWithThePanesTexts)
{
    const EndSessionRefusal cases[] = {
        {"no profile", "", "dev-phone", "Профиль ещё не инициализирован. Завершите подключение к серверу."},
        {"local profile", "LOCAL-1", "dev-phone",
            "Профиль работает в локальном режиме — устройства не зарегистрированы на сервере."},
        {"no target", "prof-1", "  ", "Не указан идентификатор устройства."},
        {"this device", "prof-1", " dev-self ",
            "Нельзя завершить сеанс текущего устройства из этого экрана. Используйте «Выйти из аккаунта» / «Сбросить "
            "устройство»."},
    };
    KeysDevice d(server);
    d.host.deviceId = QStringLiteral("dev-self");
    for (const EndSessionRefusal& c : cases) {
        d.host.profileId = QString::fromUtf8(c.profileId);
        try {
            d.run(d.devices.endDeviceSession(QString::fromUtf8(c.target)));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DevicesStateError& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.text)) << c.name;
        }
    }
    EXPECT_TRUE(d.host.revokeSends.empty());
}

TEST_F(DevicesKeysSetupTest, EndingASessionTellsTheTargetThenDeletesItsRegistration)
{
    KeysDevice d(server);
    ASSERT_TRUE(d.run(d.devices._ensureKeysSetup(true)));
    server.addDevice(d.host.profileId.toStdString(), "dev-phone", QByteArray(32, 'p'));

    // The send hangs: after 3 s the time-out, 1.5 s more, then the delete.
    d.host.revokeSendHangsMs = 60'000;
    auto ending = startTask(d.devices.endDeviceSession(QStringLiteral("dev-phone")));
    advanceOnceParked(d, DevicesService::kRevokeEnvelopeWaitMs);
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return d.rt.countLog(QStringLiteral("end_session_revoke_envelope_sent")) == 1;
    }));
    EXPECT_EQ(d.rt.countLog(QStringLiteral("end_session_revoke_envelope_timeout")), 1);
    EXPECT_TRUE(server.deletedDevices().empty());
    d.rt.advanceMs(DevicesService::kRevokeDeliveryGraceMs);
    ASSERT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return ending.done();
    }));
    EXPECT_TRUE(ending.take());
    EXPECT_EQ(server.deletedDevices(), std::vector<std::string>{"dev-phone"});
    EXPECT_EQ(d.rt.countLog(QStringLiteral("end_session_ok")), 1);

    // What the target received: the command for it, from this device.
    ASSERT_EQ(d.host.revokeSends.size(), 1U);
    EXPECT_EQ(d.host.revokeSends[0][1], d.host.profileId);
    EXPECT_EQ(d.host.revokeSends[0][2], QStringLiteral("dev-phone"));
    const auto command = parseSessionRevokedCommand(d.host.revokeSends[0][0]);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->targetDeviceId, QStringLiteral("dev-phone"));
    EXPECT_EQ(command->requesterDeviceId, d.host.deviceId);
    EXPECT_EQ(command->reason, QStringLiteral("end_session"));
    const QString payload = d.host.revokeSends[0][0].mid(QStringLiteral("__quorvell_session_revoked_v1__:").size());
    EXPECT_FALSE(QByteArray::fromBase64(payload.toLatin1(), QByteArray::Base64UrlEncoding).contains("\"v\""));

    // The hanging send ends too (nothing waits for it any more).
    d.rt.advanceMs(d.host.revokeSendHangsMs);
    TestRuntime::drainEvents();

    // A key server that does not confirm: the state error.
    d.host.revokeSendHangsMs = 0;
    runTask(SecureSecrets::create(d.rt.ctx).setProfileSecretB64(d.host.profileId, b64Encode(QByteArray(32, 'x'))));
    try {
        d.run(d.devices.endDeviceSession(QStringLiteral("dev-tablet")));
        ADD_FAILURE() << "no error";
    } catch (const DevicesStateError& e) {
        EXPECT_EQ(
            QString::fromUtf8(e.what()), QStringLiteral("Сервер не подтвердил удаление устройства. Попробуйте позже."));
    }
}

TEST_F(DevicesKeysSetupTest, OnlyARevocationFromAnOwnDeviceForThisDeviceStartsTheConfirmation)
{
    KeysDevice d(server);
    d.host.profileId = QStringLiteral("prof-1");
    d.host.deviceId = QStringLiteral("dev-self");
    auto command = [](const char* profile, const char* target) {
        return buildSessionRevokedCommand({QString::fromUtf8(profile), QString::fromUtf8(target), 1'000,
            QStringLiteral("dev-phone"), QStringLiteral("end_session")});
    };
    d.devices._handleSessionRevokedCommand(command("prof-1", "dev-self"), QStringLiteral("dev-x"), false);
    d.devices._handleSessionRevokedCommand(command("prof-1", "dev-other"), QStringLiteral("dev-phone"), true);
    d.devices._handleSessionRevokedCommand(command("prof-2", "dev-self"), QStringLiteral("dev-phone"), true);
    d.devices._handleSessionRevokedCommand(QStringLiteral("__quorvell_session_revoked_v1__:@@"), {}, true);
    EXPECT_FALSE(d.devices.sessionRevokeConfirmationRunning());
    d.devices._handleSessionRevokedCommand(command("prof-1", "dev-self"), QStringLiteral("dev-phone"), true);
    EXPECT_TRUE(d.devices.sessionRevokeConfirmationRunning());
    // Without a key-server client every probe says unknown: nothing is reset.
    for (int64_t wait : DevicesService::kSessionRevokeConfirmDelaysMs) {
        d.rt.advanceMs(wait);
        TestRuntime::drainEvents();
    }
    EXPECT_TRUE(spinUntil([&] {
        TestRuntime::drainEvents();
        return !d.devices.sessionRevokeConfirmationRunning();
    }));
    EXPECT_EQ(d.rt.countLog(QStringLiteral("ignored_unconfirmed")), 1);
    EXPECT_EQ(d.host.resets, 0);
}

TEST_F(DevicesKeysSetupTest, TheAnnounceSweepStopsTypingInFiftyDirectChatsAndClearsTheFlag)
{
    KeysDevice d(server);
    d.host.profileId = QStringLiteral("prof-1");
    d.host.deviceId = QStringLiteral("dev-self");
    d.rt.prefs->setBool(QString::fromLatin1(DevicesService::kAnnouncePendingKey), true);
    d.host.convoIds = {QStringLiteral("group:abc"), QStringLiteral("req:x"), QStringLiteral("dev:y"),
        QStringLiteral("demo:chat"), QStringLiteral("group:demo:1"), QStringLiteral("prof-1"), QStringLiteral(" "),
        QStringLiteral("peer-fails")};
    for (int i = 0; i < 60; ++i) {
        d.host.convoIds << QStringLiteral("peer-%1").arg(i);
    }
    const int64_t start = d.rt.nowMs();
    auto sweep = startTask(d.devices._runI1RotationAnnounceSweep());
    // A second request while it runs does nothing.
    d.rt.drive(d.devices._runI1RotationAnnounceSweep());
    EXPECT_TRUE(d.devices.announceSweepInFlight());
    while (!sweep.done()) {
        advanceOnceParked(d, *d.rt.scheduler->nextDueMs() - d.rt.nowMs());
        TestRuntime::drainEvents();
    }
    sweep.take();

    ASSERT_EQ(d.host.typingStops.size(), 50U);
    EXPECT_EQ(d.host.lastConvoLimit, 200);
    EXPECT_EQ(d.host.typingStops[0].first, QStringLiteral("peer-fails"));
    EXPECT_EQ(d.host.typingStops[0].second - start, DevicesService::kAnnounceStartDelayMs);
    EXPECT_EQ(d.host.typingStops[1].second - d.host.typingStops[0].second, DevicesService::kAnnounceSpacingMs);
    EXPECT_EQ(d.host.typingStops[49].first, QStringLiteral("peer-48"));
    EXPECT_FALSE(d.rt.prefs->getBool(QString::fromLatin1(DevicesService::kAnnouncePendingKey)).has_value());
    // The send that failed is left out of the count.
    EXPECT_EQ(d.rt.countLog(QStringLiteral("peers=49")), 1);
    EXPECT_FALSE(d.devices.announceSweepInFlight());
}

TEST(DesktopUnlinkedMessageTest, DatedAndReasonedTexts)
{
    qputenv("TZ", "UTC");
    tzset();
    KeysDeviceSelfStatus status;
    status.status = QStringLiteral("unlinked");
    status.unlinkedAtMs = 1'700'000'000'000;
    status.reason = QStringLiteral("ended_by_owner");
    EXPECT_EQ(DevicesService::desktopUnlinkedMessage(status),
        QStringLiteral("This computer was unlinked from your Quorvell ID on 2023-11-14: its session was ended from "
                       "another of your devices. Link it again from your phone: the chats on this computer will be "
                       "replaced with a copy from the phone."));
    status.reason = QStringLiteral("something_else");
    EXPECT_TRUE(DevicesService::desktopUnlinkedMessage(status).startsWith(
        QStringLiteral("This computer was unlinked from your Quorvell ID on 2023-11-14. Link")));
    status.status = QStringLiteral("active");
    EXPECT_TRUE(DevicesService::desktopUnlinkedMessage(status).startsWith(
        QStringLiteral("This computer was unlinked from your Quorvell ID. Link")));

    // The texts come from the catalogue in the interface's language.
    const std::unique_ptr<AppLocalizations> ru
        = lookupAppLocalizations(l10n::LocaleCodes{QStringLiteral("ru"), QString(), QString()});
    status.status = QStringLiteral("unlinked");
    status.reason = QStringLiteral("inactive");
    EXPECT_EQ(DevicesService::desktopUnlinkedMessage(status, *ru),
        QStringLiteral("Этот компьютер отвязан от вашего Quorvell ID 2023-11-14: он слишком долго был не в сети. "
                       "Привяжите его снова с телефона: чаты на этом компьютере будут заменены копией с телефона."));
}

} // namespace
} // namespace quorvell::test
