#include "core/json.h"
#include "transport/keys_client.h"
#include "transport/service_health_status.h"

#include "servers/loopback_server.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using testsrv::LoopbackServer;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

Response jsonAnswer(int status, const char* body)
{
    Response r = Response::text(status, body);
    r.headers.push_back({"content-type", "application/json"});
    return r;
}

class KeysProfilesTest : public RuntimeTest {
protected:
    KeysProfilesTest()
        : client(ctx, QUrl(QString::fromStdString(server.baseUrl())), QString())
    {
    }

    LoopbackServer server;
    KeysClient client;
};

} // namespace

TEST(ServiceHealth, CompatibilityVerdicts)
{
    struct Case {
        const char* body;
        ServiceCompatibilityState state;
        const char* window;
    };
    for (const Case c : {
             Case{R"({"status":"ok","compatibility_status":" Client_Too_Old "})",
                 ServiceCompatibilityState::clientTooOld, "1-1"},
             Case{R"({"min_client_protocol_version":2,"max_client_protocol_version":3,"client_protocol_version":1})",
                 ServiceCompatibilityState::clientTooOld, "2-3"},
             Case{R"({"server_protocol_version":3,"min_client_protocol_version":1,"client_protocol_version":4})",
                 ServiceCompatibilityState::clientTooNew, "1-3"},
             Case{R"({"max_client_protocol_version":" 5 ","client_protocol_version":4.7})",
                 ServiceCompatibilityState::supported, "1-5"},
             Case{R"({"compatibility_status":"maybe"})", ServiceCompatibilityState::supported, "1-1"},
         }) {
        const auto s = ServiceHealthStatus::fromHttpResponse(QStringLiteral("keys"), QString::fromUtf8(c.body));
        EXPECT_EQ(s.compatibility, c.state) << c.body;
        EXPECT_EQ(s.protocolWindowLabel(), QString::fromLatin1(c.window)) << c.body;
        EXPECT_TRUE(s.reachable);
    }
    const auto s = ServiceHealthStatus::fromHttpResponse(QStringLiteral("keys"),
        QStringLiteral(
            R"({"service":" ","status":" ok ","deployment_id":"d7","release_channel":" ","online_only":true})"));
    EXPECT_EQ(s.service, u"keys");
    EXPECT_TRUE(s.isHealthy());
    EXPECT_TRUE(s.onlineOnly);
    EXPECT_EQ(s.releaseMetadataLabel(), QStringLiteral("deployment=d7"));
    EXPECT_FALSE(ServiceHealthStatus::unreachable(QStringLiteral("relay")).releaseMetadataLabel());
}

TEST_F(KeysProfilesTest, HealthProbeNeverThrows)
{
    int status = 426;
    server.route("GET", "/health", [&](const RecordedRequest&) {
        return jsonAnswer(status, R"({"status":"ok","compatibility_status":"client_too_old"})");
    });
    auto s = runTask(client.healthStatus());
    EXPECT_TRUE(s.reachable);
    EXPECT_TRUE(s.isUnsupported());
    EXPECT_EQ(server.requests().back().target, "/health?client_protocol_version=1");
    status = 503;
    s = runTask(client.healthStatus());
    EXPECT_FALSE(s.reachable);
    EXPECT_EQ(s.service, u"keys");
    EXPECT_EQ(s.status, u"unreachable");
    server.route("GET", "/health", [](const RecordedRequest&) { return jsonAnswer(200, "not json"); });
    EXPECT_FALSE(runTask(client.healthStatus()).reachable);
}

TEST_F(KeysProfilesTest, BackupLimitsAndRefusals)
{
    EXPECT_EQ(KeysClient::backupUploadTimeoutMsFor(100), 30'000);
    EXPECT_EQ(KeysClient::backupUploadTimeoutMsFor(6'400'000), 35'000);
    EXPECT_EQ(KeysClient::backupUploadTimeoutMsFor(200'000'000), 600'000);

    std::string answer = R"({"exists":false,"reason":"locked","retry_at_ms":1700000900000})";
    server.route("GET", "/v1/backup/p%201", [&](const RecordedRequest&) { return jsonAnswer(200, answer.c_str()); });
    auto b = runTask(client.backupGet(QStringLiteral("p 1"), QStringLiteral("cHJvb2Y=")));
    EXPECT_FALSE(b.exists);
    EXPECT_EQ(client.lastBackupRefusal().reason, QStringLiteral("locked"));
    EXPECT_EQ(client.lastBackupRefusal().retryAtMs, 1700000900000);
    EXPECT_EQ(server.requests().back().header("x-quorvell-backup-access-b64"), "cHJvb2Y=");
    answer = R"({"exists":true,"payload":"data","updated_at_ms":5})";
    b = runTask(client.backupGet(QStringLiteral("p 1")));
    EXPECT_TRUE(b.exists);
    EXPECT_EQ(b.payload, QStringLiteral("data"));
    EXPECT_FALSE(client.lastBackupRefusal().reason);
    EXPECT_FALSE(server.requests().back().hasHeader("x-quorvell-backup-access-b64"));

    server.route("POST", "/v1/backup/set", [](const RecordedRequest&) { return jsonAnswer(200, R"({"ok":true})"); });
    BackupUpload up{QStringLiteral("p1"), QStringLiteral("c2VjcmV0"), QStringLiteral("d1"), QStringLiteral("payload"),
        QStringLiteral("ZGln"), QStringLiteral("c2FsdA=="), QString(), 5, QStringLiteral("bm9uY2U="),
        QStringLiteral("c2ln")};
    EXPECT_TRUE(runTask(client.backupSet(up)));
    const auto sent = Json::parse(server.requests().back().body);
    EXPECT_FALSE(sent.contains("access_salt_b64")); // only with both access values
    EXPECT_EQ(sent.begin().key(), "profile_id");
    EXPECT_EQ(countLog(QStringLiteral("upload_done")), 1);
}

TEST_F(KeysProfilesTest, SearchAndProfileCreation)
{
    EXPECT_TRUE(runTask(client.searchProfiles(QStringLiteral("   "))).empty());
    EXPECT_EQ(server.requestCount(), 0u);
    server.route("GET", "/v1/profile/search", [](const RecordedRequest&) {
        return jsonAnswer(
            200, R"({"items":[{"profile_id":" a ","nickname":"Ann"},{"profile_id":""},{"nickname":"x"},3]})");
    });
    const auto items = runTask(client.searchProfiles(QStringLiteral(" al&ice ")));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].profileId, u"a");
    EXPECT_EQ(items[0].nickname, QStringLiteral("Ann"));
    EXPECT_EQ(server.requests().back().target, "/v1/profile/search?query=al%26ice&limit=20");

    server.route(
        "POST", "/v1/profile/create", [](const RecordedRequest&) { return jsonAnswer(200, R"({"profile_id":"p"})"); });
    try {
        runTask(client.createProfile());
        ADD_FAILURE();
    } catch (const KeysError& e) {
        EXPECT_STREQ(e.what(), "createProfile missing profile_id/profile_secret_b64");
    }
}

TEST_F(KeysProfilesTest, ProfileMetaReadAndPublished)
{
    std::string answer
        = R"({"exists":true,"profile_id":"p1","nickname":"Ann","updated_at_ms":12.9,"elite_badge":null})";
    server.route("GET", "/v1/profile/p1/meta", [&](const RecordedRequest&) { return jsonAnswer(200, answer.c_str()); });
    std::vector<std::tuple<QString, std::optional<QString>, bool>> badges;
    client.onEliteBadge = [&](const QString& id, const std::optional<QString>& badge, bool present) {
        badges.emplace_back(id, badge, present);
    };
    auto meta = runTask(client.getProfileMeta(QStringLiteral("p1")));
    EXPECT_TRUE(meta.exists);
    EXPECT_EQ(meta.nickname, QStringLiteral("Ann"));
    EXPECT_EQ(meta.updatedAtMs, 12);
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_FALSE(std::get<1>(badges[0])); // null clears the badge
    EXPECT_TRUE(std::get<2>(badges[0]));
    answer = R"({"exists":true})";
    runTask(client.getProfileMeta(QStringLiteral("p1")));
    EXPECT_FALSE(std::get<2>(badges.back())); // no key: the badge store stays as it is
    EXPECT_EQ(std::get<0>(badges.back()), u"p1");
    answer = R"({"exists":true,"bio":5})";
    EXPECT_THROW(runTask(client.getProfileMeta(QStringLiteral("p1"))), KeysError);

    server.route(
        "POST", "/v1/profile/meta/set", [](const RecordedRequest&) { return jsonAnswer(200, R"({"ok":true})"); });
    ProfileMetaUpdate u;
    u.profileId = QStringLiteral("p1");
    u.deviceId = QStringLiteral("d1");
    u.nickname = QStringLiteral("Ann");
    u.searchableByNickname = true;
    u.signatureB64 = QStringLiteral("c2ln");
    EXPECT_TRUE(runTask(client.setProfileMeta(u)));
    EXPECT_EQ(server.requests().back().body,
        R"({"profile_id":"p1","device_id":"d1","nickname":"Ann","avatar_png_b64":null,"bio":null,)"
        R"("privacy_audience_json":null,"searchable_by_nickname":true,"signature_b64":"c2ln","frame_id":null,)"
        R"("cover_id":null,"cover_png_b64":null,"emoji_status":null,"premium_badge":null})");
}
