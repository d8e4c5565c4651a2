// The transport paths service over a fake of the account, with the transport
// library in the process so the local proxy really starts: the daily
// transport report against a loopback relay.

#include "connectivity/transport_paths_service.h"

#include "connectivity/transport_paths_host.h"
#include "core/preferences_store.h"
#include "crypto/primitives.h"
#include "transport/relay_http_api.h"
#include "transport/resilient_http_client.h"
#include "transport/response_signature.h"
#include "transport/transport_paths.h"

#include "support/coro_test.h"
#include "support/fakes/fake_relay.h"
#include "support/fakes/relay_http_routes.h"
#include "support/test_runtime.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

constexpr int64_t kDayMs = 86'400'000;
const QString kReportDayKey = QStringLiteral("transport_report_day_v1");

// The account as the transport paths service sees it: the runtime's
// preferences, servers nothing reaches, and the relay's HTTP side.
class FakeTransportHost final : public TransportPathsHost {
public:
    PreferencesStore* transportPreferences() override { return prefs; }
    PreferencesStore& transportOpenPreferences() override { return *prefs; }
    QString transportKeysBaseUrl() const override { return QStringLiteral("http://keys.invalid"); }
    QString transportRelayHttpBaseUrl() const override { return QStringLiteral("https://relay.invalid"); }
    KeysClient* transportKeysClient() override { return nullptr; }
    RelayHttpApi* transportRelayHttpApi() override { return api; }
    void transportSettingChanged(const QString& key) override { changed << key; }

    PreferencesStore* prefs = nullptr;
    RelayHttpApi* api = nullptr;
    QStringList changed;
};

class TransportPathsServiceTest : public ::testing::Test {
protected:
    TransportPathsServiceTest()
        : rt(QDateTime::currentMSecsSinceEpoch())
    {
        host.prefs = &rt.installPrefs();
        auto http = std::make_shared<SignedResponseClient>(rt.ctx,
            std::make_unique<ResilientHttpClient>(rt.ctx, QStringLiteral("828")), [] { return TrustedResponseKeys{}; });
        auto loader = []() -> QCoro::Task<crypto::Ed25519KeyPair> { co_return crypto::ed25519Generate(); };
        api = std::make_unique<RelayHttpApi>(
            rt.ctx, QStringLiteral("dev-A"), QUrl(QString::fromStdString(relay.baseUrl())), std::move(http), loader);
        host.api = api.get();
    }
    ~TransportPathsServiceTest() override { rt.drive(service._shutdownTransportPaths()); }

    size_t reportsPosted()
    {
        size_t n = 0;
        for (const auto& request : relay.http().requests()) {
            n += request.method == "POST" && request.target == "/v1/transport/report" ? 1 : 0;
        }
        return n;
    }
    void sendReport() { runTask(service._maybeSendTransportReport()); }

    TestRuntime rt;
    FakeRelay relay;
    RelayHttpRoutes routes{relay};
    FakeTransportHost host;
    std::unique_ptr<RelayHttpApi> api;
    TransportPathsService service{rt.ctx, host};
};

TEST_F(TransportPathsServiceTest, TheDailyReportIsStampedOnlyOnceTheRelayTookIt)
{
    rt.drive(service._initTransportPaths());
    ASSERT_TRUE(service.transportStatus().has_value()) << "the proxy runs";

    // Refused: nothing is stamped, so it goes again the same day.
    routes.answer("POST", "/v1/transport/report", 500, "{}");
    sendReport();
    EXPECT_EQ(reportsPosted(), 1u);
    EXPECT_FALSE(rt.prefs->containsKey(kReportDayKey));

    routes.answer("POST", "/v1/transport/report", 200, "{}");
    sendReport();
    ASSERT_EQ(reportsPosted(), 2u);
    EXPECT_NE(relay.http().requests().back().body.find(R"("path_used":"direct")"), std::string::npos);
    EXPECT_EQ(rt.prefs->getInt(kReportDayKey), rt.nowMs() / kDayMs);
    sendReport();
    EXPECT_EQ(reportsPosted(), 2u) << "once a day";

    rt.advanceMs(kDayMs);
    sendReport();
    EXPECT_EQ(reportsPosted(), 3u);

    // The next day neither the user's opt-out nor the server's switch lets one out.
    rt.advanceMs(kDayMs);
    rt.prefs->setBool(QStringLiteral("transport_report_optout_v1"), true);
    sendReport();
    rt.prefs->remove(QStringLiteral("transport_report_optout_v1"));
    TransportFlags flags = TransportFlags::defaults();
    flags.reportEnabled = false;
    rt.drive(service._applyTransportFlagsRecord(flags));
    sendReport();
    EXPECT_EQ(reportsPosted(), 3u);

    // Without a relay session nothing is sent either.
    flags.reportEnabled = true;
    rt.drive(service._applyTransportFlagsRecord(flags));
    host.api = nullptr;
    sendReport();
    EXPECT_EQ(reportsPosted(), 3u);
    host.api = api.get();
    sendReport();
    EXPECT_EQ(reportsPosted(), 4u);
}

} // namespace
} // namespace quorvell::test
