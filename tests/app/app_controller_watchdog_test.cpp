#include "app/app_controller.h"
#include "app_controller_peer.h"

#include "security/secure_secrets.h"
#include "support/fakes/fake_key_server.h"
#include "transport/keys_client.h"

#include <QDateTime>

#include <atomic>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

// A started controller of a signed-in device (without a relay session)
// whose key-server client talks to the loopback key server, whose health
// endpoint the test turns up and down; key set-up registers the device there.
class WatchdogTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        // The key server's clock is the runtime's virtual one.
        keys.clockOffsetMs = nowMs() - QDateTime::currentMSecsSinceEpoch();
        keys.http().route("GET", "/health", [this](const testsrv::RecordedRequest&) {
            if (!healthy) {
                return testsrv::Response::text(503, "down");
            }
            return testsrv::Response::text(200, R"({"status":"ok","service":"keys"})");
        });
        keys.addProfile("prof-w", "c2VjcmV0LXc=");
        installPrefs();
        controller = std::make_unique<AppController>(ctx);
        drive(controller->init());
        drive(SecureSecrets::create(ctx).setProfileSecretB64(QStringLiteral("prof-w"), QStringLiteral("c2VjcmV0LXc=")));
        Peer::setIdentity(*controller, QStringLiteral("dev-w"), QStringLiteral("prof-w"));
        Peer::installKeys(*controller,
            std::make_unique<KeysClient>(
                ctx, QUrl(QString::fromStdString(keys.baseUrl())), QStringLiteral("1"), keys.responseKeys()));
        Peer::startRunningSystem(*controller);
    }
    void TearDown() override { drive(controller->dispose()); }
    // Lets one watchdog tick run to its end.
    void tick()
    {
        advanceMs(AppController::kWatchdogPeriodMs);
        ASSERT_TRUE(spinUntil([&] {
            drainEvents();
            return !Peer::service(*controller).serviceWatchdogBusy;
        }));
    }
    QString warning() const { return controller->startupWarning().value_or(QString()); }

    FakeKeyServer keys;
    std::atomic<bool> healthy{false};
    std::unique_ptr<AppController> controller;
};

TEST_F(WatchdogTest, APlainOfflineWarningShowsOnlyFromTheThirdUnhealthyTickAndGoesWithHealth)
{
    tick();
    tick();
    EXPECT_EQ(warning(), QString());
    tick();
    EXPECT_TRUE(warning().startsWith(QStringLiteral("Keys is offline at "))) << warning().toStdString();
    EXPECT_FALSE(controller->keysOnline());

    // Back after the outage: the key server counts as online again.
    healthy = true;
    tick();
    EXPECT_EQ(warning(), QString());
    EXPECT_TRUE(controller->keysOnline());

    healthy = false;
    tick();
    EXPECT_FALSE(controller->keysOnline());
}

// The watchdog flushes queued receipts at most once in 30 s, whatever else
// triggers the flush in between.
TEST_F(WatchdogTest, TheWatchdogFlushesReceiptsAtMostEvery30Seconds)
{
    const QString flush = QStringLiteral("event=receipt.flush_");
    tick();
    const int first = countLog(flush);
    EXPECT_GE(first, 1);
    for (int i = 0; i < 9; ++i) { // 27 s later
        tick();
    }
    EXPECT_EQ(countLog(flush), first);
    tick(); // 30 s later
    EXPECT_EQ(countLog(flush), first + 1);
}

} // namespace
} // namespace quorvell::test
