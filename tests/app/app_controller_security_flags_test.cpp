#include "app/app_controller.h"
#include "app/relay_response_keys.h"
#include "app_controller_peer.h"

#include "server_config/config_test_signer.h"
#include "server_config/server_config_repository.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "storage/app_db_kv.h"
#include "transport/response_signature.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

class DocumentSource : public ServerConfigSource {
public:
    QCoro::Task<Json> getConfig() override
    {
        Json copy = document;
        co_return copy;
    }
    Json document = Json::object();
};

class NoMaxStore : public ConfigIssuedAtStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return std::nullopt; }
    QCoro::Task<void> write(QString) override { co_return; }
};

// A started controller and a repository that fetches whatever document the
// test composes, signed with the test keys.
class SecurityFlagsTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        installPrefs();
        controller = std::make_unique<AppController>(ctx);
        drive(controller->init());
        source = std::make_shared<DocumentSource>();
        repo = std::make_unique<ServerConfigRepository>(ctx, source, std::make_shared<NoMaxStore>(), signer.keys());
    }
    void TearDown() override { drive(controller->dispose()); }
    // Fetches `blocks` (name -> block, signed unless named in `unsigned`).
    void fetch(const std::vector<std::pair<std::string, Json>>& blocks, const std::string& unsignedBlock = {})
    {
        Json doc = Json::object();
        signer.putPayload(doc, nowMs());
        for (const auto& [name, block] : blocks) {
            signer.putBlock(
                doc, name, block, name == unsignedBlock ? ConfigSigner::Key::stranger : ConfigSigner::Key::first);
        }
        source->document = doc;
        drive(repo->refresh());
    }
    void applyAll()
    {
        AppControllerTestPeer::applySecurityFlags(*controller, *repo);
        drive(AppControllerTestPeer::applyHandshakeAuth(*controller, *repo));
    }
    Json block(const char* text) const { return *parseJson(std::string_view(text)); }

    ConfigSigner signer;
    std::unique_ptr<AppController> controller;
    std::shared_ptr<DocumentSource> source;
    std::unique_ptr<ServerConfigRepository> repo;
};

TEST_F(SecurityFlagsTest, PrekeyRepetitionFollowsAVerifiedFullRolloutAndLogsOnce)
{
    const int64_t t = nowMs();
    Json hs = block(R"({"prekey_until_confirmed_send_enabled":true,"prekey_until_confirmed_send_percent":100})");
    hs["issued_at_ms"] = t;
    fetch({{"handshake", hs}});
    applyAll();
    EXPECT_TRUE(RatchetSessionManagerV3::switches(ctx).prekeyUntilConfirmedSend.load());
    applyAll();
    EXPECT_EQ(countLog(QStringLiteral("event=handshake.prekey_send_flag_applied")), 1);
}

TEST_F(SecurityFlagsTest, HandshakeAuthValuesSurviveALaterConfigurationWithoutTheBlock)
{
    Json hs2 = block(R"({"require_all":true})");
    hs2["issued_at_ms"] = nowMs();
    fetch({{"handshake_auth2", hs2}});
    applyAll();
    EXPECT_EQ(drive(controller->db()->kv().localKvGet(QStringLiteral("hs_auth.require_all"))), QStringLiteral("1"));
    fetch({});
    applyAll();
    EXPECT_EQ(drive(controller->db()->kv().localKvGet(QStringLiteral("hs_auth.require_all"))), QStringLiteral("1"));
}

TEST_F(SecurityFlagsTest, AnUnverifiedRoomsBlockTurnsSenderKeySendingOff)
{
    Json rooms = block(R"({"sender_key_send_enabled":true})");
    rooms["issued_at_ms"] = nowMs();
    fetch({{"rooms", rooms}});
    applyAll();
    EXPECT_TRUE(ctx.slot<RoomSenderKeySwitches>().sendEnabled.load());
    fetch({{"rooms", rooms}}, "rooms");
    applyAll();
    EXPECT_FALSE(ctx.slot<RoomSenderKeySwitches>().sendEnabled.load());
}

TEST_F(SecurityFlagsTest, RelayResponseKeysChangeOnlyWithAVerifiedBlock)
{
    Json auth = block(R"({"enforce_share":100,"relay_kid":"r1","relay_pub_b64":"cHVi"})");
    auth["issued_at_ms"] = nowMs();
    fetch({{"server_auth", auth}});
    applyAll();
    const TrustedResponseKeys expected{{QStringLiteral("r1"), QStringLiteral("cHVi")}};
    EXPECT_EQ(ctx.slot<RelayResponseKeys>().keys(), expected);
    EXPECT_TRUE(ServerAuthEnforcement::of(ctx).enforced());

    // Stripped or forged: the keys of the last verified block stay.
    fetch({});
    applyAll();
    EXPECT_EQ(ctx.slot<RelayResponseKeys>().keys(), expected);
    fetch({{"server_auth", auth}}, "server_auth");
    applyAll();
    EXPECT_EQ(ctx.slot<RelayResponseKeys>().keys(), expected);
    EXPECT_TRUE(ServerAuthEnforcement::of(ctx).enforced());

    // A verified block with no key id empties the map on purpose.
    Json cleared = block(R"({"enforce_share":100,"relay_kid":"","relay_pub_b64":""})");
    cleared["issued_at_ms"] = nowMs();
    fetch({{"server_auth", cleared}});
    applyAll();
    EXPECT_TRUE(ctx.slot<RelayResponseKeys>().keys().empty());
    EXPECT_TRUE(ServerAuthEnforcement::of(ctx).enforced());
}

} // namespace
} // namespace quorvell::test
