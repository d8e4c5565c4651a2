#include "app/app_runtime_lifecycle.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using L = AppRuntimeLifecycleCoordinator;

TEST(AppRuntimeLifecycle, OnlyServerBackedProfilesWithoutPendingSignInBootstrap)
{
    EXPECT_TRUE(L::shouldBootstrapRuntimeForStartup(false, QStringLiteral(" p1 ")));
    EXPECT_FALSE(L::shouldBootstrapRuntimeForStartup(false, QStringLiteral("LOCAL-1")));
    EXPECT_FALSE(L::shouldBootstrapRuntimeForStartup(false, QStringLiteral("  ")));
    EXPECT_FALSE(L::shouldBootstrapRuntimeForStartup(true, QStringLiteral("p1")));
    EXPECT_FALSE(L::canStartAuthenticatedRuntime(QStringLiteral("d"), false, QStringLiteral("p1"), true));
    EXPECT_TRUE(L::canStartAuthenticatedRuntime(QStringLiteral("d"), true, QStringLiteral("p1"), true));
}

TEST(AppRuntimeLifecycle, MissingCurrentDevice)
{
    EXPECT_TRUE(L::resolveMissingCurrentDevice(QStringLiteral("d1"), false, {}).devicePresent);
    EXPECT_TRUE(L::resolveMissingCurrentDevice(QStringLiteral("d1"), false, {QStringLiteral(" d1 ")}).devicePresent);
    const auto gone = L::resolveMissingCurrentDevice(QStringLiteral("d1"), false, {QStringLiteral("d2")});
    EXPECT_FALSE(gone.devicePresent);
    ASSERT_TRUE(gone.mode.has_value());
    EXPECT_EQ(gone.mode->authFlowState, AuthFlowState::authError);
}

TEST(AppRuntimeLifecycle, ServerBindingIsComparedOnNormalisedTexts)
{
    const QString current = L::serverBindingString(
        QUrl(QStringLiteral("https://keys.example/api")), QUrl(QStringLiteral("http://relay.example")));
    EXPECT_EQ(current, QStringLiteral("keys=https://keys.example:443;relay=http://relay.example:80"));
    EXPECT_FALSE(L::resolveServerBindingMismatch(current, QString()).mismatch);
    EXPECT_FALSE(L::resolveServerBindingMismatch(current, QStringLiteral(" ") + current).mismatch);
    const auto other = L::resolveServerBindingMismatch(
        current, QStringLiteral("keys=https://keys.example:8443;relay=http://relay.example:80"));
    EXPECT_TRUE(other.mismatch);
    EXPECT_TRUE(other.clearSavedProfileId);
    ASSERT_TRUE(other.mode.has_value());
    EXPECT_EQ(other.mode->warning, QString::fromUtf8(L::kServerBindingMismatchWarning));

    const auto parsed = L::parseServerBinding(QStringLiteral(" relay=http://r:1 ; keys=https://k:2 "));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->keysBaseUrl.host(), QStringLiteral("k"));
    EXPECT_FALSE(L::parseServerBinding(QStringLiteral("keys=;relay=http://r:1")).has_value());
}

TEST(AppRuntimeLifecycle, RestartResetKeepsEveryLinkRequestAndCancelsOnlyWhenAsked)
{
    auto request = [](const char* id, QLatin1String status) {
        DesktopLinkRequest r;
        r.requestId = QString::fromLatin1(id);
        r.status = status;
        return r;
    };
    using namespace desktop_link_status;
    const QList<DesktopLinkRequest> requests
        = {request("a", kPending), request("b", kScanned), request("c", kApplied), request("d", kRejected)};
    const QStringList own = {QStringLiteral(" d1 "), QString(), QStringLiteral("   "), QStringLiteral("d2")};

    const auto cancelled = L::restartReset(true, requests, own, QStringLiteral("next"));
    ASSERT_EQ(cancelled.linkRequests.size(), 4);
    QStringList statuses;
    for (const auto& r : cancelled.linkRequests) {
        statuses << r.status;
    }
    EXPECT_EQ(statuses, (QStringList{kCancelled, kCancelled, kApplied, kRejected}));
    EXPECT_EQ(cancelled.ownDeviceIds, (QStringList{QStringLiteral("d1"), QStringLiteral("d2")}));
    EXPECT_EQ(cancelled.nextDeviceId, QStringLiteral("next"));

    const auto kept = L::restartReset(false, requests, {}, std::nullopt);
    EXPECT_EQ(kept.linkRequests, requests);
    EXPECT_TRUE(kept.ownDeviceIds.isEmpty());
    EXPECT_FALSE(kept.nextDeviceId.has_value());
}

} // namespace
} // namespace quorvell
