#include "app/app_controller.h"
#include "app_controller_peer.h"
#include "devices/desktop_link_flow.h"

#include "core/preferences_store.h"
#include "support/list_fields.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

using Peer = AppControllerTestPeer;

const QString kLinkPrefKey = QStringLiteral("desktop_link_requests_v1");

QString storedLinkRequest(const char* id, int64_t expiresAtMs, const char* status = "pending")
{
    return QStringLiteral(R"({"request_id":"%1","target_profile_id":"p1","target_device_id":"d1",)"
                          R"("request_nonce":"n1","expires_at_ms":%2,"status":"%3"})")
        .arg(QString::fromLatin1(id))
        .arg(expiresAtMs)
        .arg(QString::fromLatin1(status));
}

QStringList requestIdsOf(const QList<DesktopLinkRequest>& list)
{
    return fieldsOf(list, &DesktopLinkRequest::requestId);
}

class AppControllerDevicesTest : public RuntimeTest {
protected:
    void SetUp() override { installPrefs(); }
    std::unique_ptr<AppController> started()
    {
        auto c = std::make_unique<AppController>(ctx);
        Peer::setUnreachableServers(*c);
        drive(c->init());
        return c;
    }
};

TEST_F(AppControllerDevicesTest, StartUpLoadsTheUnexpiredLinkRequestsAndTheOwnDevices)
{
    prefs->setString(QStringLiteral("device_id"), QStringLiteral("dev-self"));
    prefs->setStringList(QStringLiteral("known_own_device_ids_v1"),
        {QStringLiteral(" dev-2 "), QString(), QStringLiteral("  "), QStringLiteral("dev-3")});
    prefs->setString(kLinkPrefKey,
        QStringLiteral("[%1, %2, 7]")
            .arg(storedLinkRequest("live", nowMs() + 60'000), storedLinkRequest("old", nowMs(), "applied")));
    auto c = started();
    EXPECT_EQ(requestIdsOf(Peer::devices(*c).desktopLinkRequests()), QStringList{QStringLiteral("live")});
    EXPECT_EQ(Peer::devices(*c).knownOwnDeviceIds(),
        (QSet<QString>{QStringLiteral("dev-self"), QStringLiteral("dev-2"), QStringLiteral("dev-3")}));
    drive(c->dispose());
}

TEST_F(AppControllerDevicesTest, UnreadableStoredRequestsLoadAsNone)
{
    const QString unreadable[] = {
        QStringLiteral("[{\"request_id\":"),
        QStringLiteral("[%1, {\"request_id\":\"x\",\"target_profile_id\":\"p\",\"target_device_id\":\"d\","
                       "\"request_nonce\":\"n\",\"created_at_ms\":\"soon\"}]")
            .arg(storedLinkRequest("live", nowMs() + 60'000)),
    };
    for (const QString& text : unreadable) {
        SCOPED_TRACE(text.toStdString());
        prefs->setString(kLinkPrefKey, text);
        auto c = started();
        EXPECT_TRUE(Peer::devices(*c).desktopLinkRequests().isEmpty());
        drive(c->dispose());
    }
}

TEST_F(AppControllerDevicesTest, SavingDropsExpiredRequestsWhateverTheirStatus)
{
    prefs->setString(kLinkPrefKey,
        QStringLiteral("[%1, %2]")
            .arg(storedLinkRequest("short", nowMs() + 1'000, "applied"),
                storedLinkRequest("long", nowMs() + 3'600'000)));
    auto c = started();
    ASSERT_EQ(requestIdsOf(Peer::devices(*c).desktopLinkRequests()).size(), 2);
    advanceMs(1'000);
    Peer::devices(*c)._saveDesktopLinkRequestsToPrefs();
    EXPECT_EQ(requestIdsOf(Peer::devices(*c).desktopLinkRequests()), QStringList{QStringLiteral("long")});
    EXPECT_EQ(requestIdsOf(decodeDesktopLinkRequests(prefs->getString(kLinkPrefKey), 0)),
        QStringList{QStringLiteral("long")});
    drive(c->dispose());
}

TEST_F(AppControllerDevicesTest, TheTestIdentityScrubForgetsTheLinkRequestsItRemoves)
{
    prefs->setString(QStringLiteral("profile_id"), QStringLiteral("desktop-test-id"));
    prefs->setString(kLinkPrefKey, QStringLiteral("[%1]").arg(storedLinkRequest("live", nowMs() + 60'000)));
    auto c = started();
    EXPECT_TRUE(Peer::devices(*c).desktopLinkRequests().isEmpty());
    Peer::devices(*c)._saveDesktopLinkRequestsToPrefs();
    EXPECT_EQ(prefs->getString(kLinkPrefKey), QStringLiteral("[]"));
    drive(c->dispose());
}

} // namespace
} // namespace quorvell::test
