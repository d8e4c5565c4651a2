#include "inbound/inbound_service.h"

#include "config/config_service.h"
#include "delivery/delivery_host.h"
#include "delivery/delivery_service.h"
#include "inbound/inbound_host.h"
#include "inbound/inbound_router.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

// The controller as the inbound service sees it before anything is open.
class FakeInboundHost : public InboundHost {
public:
    AppDb* inboundStore() override { return nullptr; }
    PreferencesStore* inboundPreferences() override { return nullptr; }
    QString inboundOwnDeviceId() const override { return QStringLiteral("dev-bob-1"); }
    QString inboundOwnProfileId() const override { return QStringLiteral("prof-bob-000001"); }
    bool inboundIsOwnDevice(const QString& deviceId) const override { return deviceId == inboundOwnDeviceId(); }
    void inboundNoteOwnDevice(const QString&) override { }
    RatchetSessionManagerV3* inboundRatchetV3() override { return nullptr; }
    RatchetSessionManagerV1* inboundRatchetV1() override { return nullptr; }
    const ContentCryptoProvider* inboundContentCrypto() const override { return nullptr; }
    bool inboundKeysAvailable() const override { return true; }
    bool inboundClosed() const override { return false; }
    bool inboundInBackground() const override { return false; }
    bool inboundTransportBlocked() const override { return false; }
    int64_t inboundForegroundLeaseUntilMs() const override { return 0; }
    int64_t inboundForegroundLeaseLengthMs() const override { return 30'000; }
    void inboundForegroundLeaseTaken(int64_t) override { }
    void inboundKickRelayInbox() override { ++inboxKicks; }
    QCoro::Task<void> inboundRefreshContactDevices(QString) override { co_return; }
    void inboundNoteInteractiveActivity() override { }
    void inboundConversationChanged(const QString&) override { }
    void inboundConversationsChanged() override { }
    void inboundDevicesChanged(const QString&) override { }

    int inboxKicks = 0;
};

// The delivery service's host, never reached by these tests.
class IdleDeliveryHost : public DeliveryHost {
public:
    AppDb* deliveryStore() override { return nullptr; }
    QString deliveryOwnDeviceId() const override { return {}; }
    bool deliveryIsOwnDevice(const QString&) const override { return false; }
    bool deliveryCanSeal() const override { return false; }
    bool deliveryInBackground() const override { return false; }
    bool deliveryTransportBlocked() const override { return false; }
    bool deliveryIsDemoConvo(const QString&) const override { return false; }
    QCoro::Task<QByteArray> deliveryEncryptToPeer(bool, QString, QString, QByteArray plaintext, bool) override
    {
        co_return plaintext;
    }
    QCoro::Task<void> deliveryResetSessionForPeer(QString) override { co_return; }
    void deliveryCreateSessionManager() override { }
    void deliveryConversationsChanged() override { }
    void deliveryConversationChanged(const QString&) override { }
    void deliveryKickOutbox() override { }
    QString deliveryOwnProfileId() const override { return {}; }
    bool deliveryRelayBound() const override { return false; }
    QCoro::Task<void> deliveryRetryStoreBusy(std::function<QCoro::Task<void>()> write) override { co_await write(); }
    bool deliveryKeysAvailable() const override { return false; }
    bool deliveryRelayReachable() const override { return false; }
    QCoro::Task<std::optional<std::vector<Json>>> deliveryFetchSignedBundle(QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<bool> deliveryProfileExists(QString) override { co_return false; }
    bool deliveryHasRelayClient() const override { return false; }
    QCoro::Task<std::optional<RelayActiveDevicesSnapshot>> deliveryFetchActiveDevices(QString) override
    {
        co_return std::nullopt;
    }
    bool deliveryBlockUnverified() const override { return false; }
    void deliveryThrowIfTransportBlocked() const override { }
    QCoro::Task<void> deliveryKickOutboxAndWait(int64_t) override { co_return; }
    bool deliveryBackgroundRuntime() const override { return false; }
    const ContentCryptoProvider* deliveryContentCipher() const override { return nullptr; }
    QString deliveryOwnNickname() const override { return {}; }
    void deliveryNoteInteractiveActivity() override { }
    QString deliveryTransportUnavailableReason() const override { return {}; }
    void deliveryOutgoingTransportNotReady() override { }
};

QCoro::Task<void> ignoreCommand(InboundCommand)
{
    co_return;
}

class InboundServiceTest : public RuntimeTest {
protected:
    FakeInboundHost host;
    IdleDeliveryHost deliveryHost;
    InboundRouter router;
    RolloutFlagsState flags;
    DeliveryService delivery{ctx, deliveryHost, flags};
    InboundService service{ctx, host, router, delivery};
};

TEST_F(InboundServiceTest, ALateHandlerForAKeptKindAsksTheRelayAgainOnlyWhileTheServiceRuns)
{
    // A registration for a kind nothing was kept for replays nothing.
    router.registerHandler(InboundCommandKind::typing, ignoreCommand);
    EXPECT_EQ(host.inboxKicks, 0);

    EXPECT_FALSE(router.canHandleAll({InboundCommandKind::pinSync}));
    router.registerHandler(InboundCommandKind::pinSync, ignoreCommand);
    EXPECT_EQ(host.inboxKicks, 1);

    // A stopped service (the account is being torn down) replays nothing.
    service.stop();
    EXPECT_FALSE(router.canHandleAll({InboundCommandKind::edit}));
    router.registerHandler(InboundCommandKind::edit, ignoreCommand);
    EXPECT_EQ(host.inboxKicks, 1);
}

TEST_F(InboundServiceTest, AnEnvelopeArrivingBeforeTheStoreIsOpenIsNotAcknowledged)
{
    EXPECT_FALSE(drive(service.handleDeliveredInBackground(QStringLiteral("relay-1"), QStringLiteral("AAAA"))));
    EXPECT_EQ(countLog(QStringLiteral("event=inbox.delivered_bail_null_dep")), 1);
}

} // namespace
} // namespace quorvell::test
