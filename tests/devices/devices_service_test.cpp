// The devices service with a fake of the account around it: which ids count
// as the own devices, and when the devices change reaches the hub.

#include "devices/devices_service.h"

#include "core/change_hub.h"
#include "core/preferences_store.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

class FakeDevicesHost : public DevicesHost {
public:
    explicit FakeDevicesHost(PreferencesStore& prefs)
        : prefs(prefs)
    {
    }
    QString devicesOwnDeviceId() const override { return deviceId; }
    PreferencesStore& devicesPreferences() override { return prefs; }
    bool devicesChangesOpen() const override { return changesOpen; }
    // Key set-up is not used here.
    QString devicesProfileId() const override { return {}; }
    void devicesSetProfileId(const std::optional<QString>&) override { }
    void devicesSetDeviceId(const QString&) override { }
    KeysClient* devicesKeysClient() override { return nullptr; }
    KeysClient* devicesExistingKeysClient() override { return nullptr; }
    std::unique_ptr<KeysClient> devicesTemporaryKeysClient() override { return nullptr; }
    PrekeyFlags devicesPrekeyFlags() const override { return PrekeyFlags::defaults(); }
    bool devicesRequiresProfileSelection() const override { return true; }
    bool devicesTransportBlocked() const override { return false; }
    void devicesSetKeysOnline(bool) override { }
    void devicesSetStartupWarning(const std::optional<QString>&) override { }
    bool devicesLocalDatabaseFileExists() const override { return false; }
    QCoro::Task<void> devicesFailOutboxEncryptedUnderOldDevice() override { co_return; }
    QCoro::Task<void> devicesUpsertDeviceProfile(QString, QString) override { co_return; }
    void devicesEnterSignedOutMode(DesktopSignedOutMode, std::optional<QString>, std::optional<QString>) override { }
    void devicesStartServerConfigBootstrap() override { }
    void devicesStartIdentityAnnounceSweep() override { }
    bool devicesDeviceCheckActive() const override { return false; }
    QCoro::Task<std::optional<int64_t>> devicesRebindRelayMailbox(QString) override { co_return std::nullopt; }
    QCoro::Task<void> devicesResetProfileAndLocalData() override { co_return; }
    void devicesResyncPushTokens() override { }

    PreferencesStore& prefs;
    QString deviceId = QStringLiteral(" dev-self ");
    bool changesOpen = true;
};

class DevicesServiceTest : public RuntimeTest {
protected:
    DevicesServiceTest()
    {
        _raisedConnection = QObject::connect(&ctx.changes(), &ChangeHub::changed, [this](const QList<Change>& list) {
            for (const Change& change : list) {
                raised << change.topic();
            }
        });
    }
    // Changes delivered while the runtime below winds down must not reach a
    // list that is already gone.
    ~DevicesServiceTest() override { QObject::disconnect(_raisedConnection); }
    QMetaObject::Connection _raisedConnection;

    PreferencesStore& store = installPrefs();
    FakeDevicesHost host{store};
    DevicesService devices{ctx, host};
    QStringList raised;
};

TEST_F(DevicesServiceTest, OwnDevicesAreThisDeviceThePersistedOnesAndTheOnesSeen)
{
    store.setStringList(QString::fromLatin1(DevicesService::kKnownOwnDeviceIdsKey),
        {QStringLiteral(" dev-2 "), QString(), QStringLiteral("  ")});
    devices._rememberOwnDeviceId(QStringLiteral("dev-before-start"));
    devices._resetKnownOwnDeviceIds(host.deviceId, store);
    devices._rememberOwnDeviceId(QStringLiteral(" dev-seen "));
    devices._rememberOwnDeviceId(QStringLiteral("   "));

    EXPECT_EQ(devices.knownOwnDeviceIds(),
        (QSet<QString>{QStringLiteral("dev-self"), QStringLiteral("dev-2"), QStringLiteral("dev-seen")}));
    const struct {
        const char* id;
        bool own;
    } cases[] = {
        {"  dev-self\t", true},
        {"dev-2", true},
        {" dev-seen", true},
        {"", false},
        {"   ", false},
        {"dev-before-start", false}, // start-up replaced the set
        {"dev-other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(devices.isOwnDeviceId(QString::fromLatin1(c.id)), c.own);
    }
}

TEST_F(DevicesServiceTest, ThisDeviceStaysOwnWhenTheSetIsForgotten)
{
    devices._resetKnownOwnDeviceIds(host.deviceId, store);
    devices._rememberOwnDeviceId(QStringLiteral("dev-2"));
    devices._forgetKnownOwnDeviceIds();
    EXPECT_TRUE(devices.knownOwnDeviceIds().isEmpty());
    EXPECT_TRUE(devices.isOwnDeviceId(QStringLiteral("dev-self")));
    EXPECT_FALSE(devices.isOwnDeviceId(QStringLiteral("dev-2")));
}

TEST_F(DevicesServiceTest, TheDevicesChangeNamesTheProfileAndIsHeldWhileNobodyListens)
{
    devices.raiseDevicesChange(QStringLiteral("prof-1"));
    drainEvents();
    EXPECT_EQ(raised, QStringList{QStringLiteral("devices:prof-1")});

    host.changesOpen = false;
    devices.raiseDevicesChange(QStringLiteral("prof-2"));
    drainEvents();
    EXPECT_EQ(raised, QStringList{QStringLiteral("devices:prof-1")});
}

} // namespace
} // namespace quorvell::test
