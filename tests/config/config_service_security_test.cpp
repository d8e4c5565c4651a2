// The security switches a configuration carries: each changes only with a
// verified block, and what a stripped or forged block leaves in place.

#include "config_test_support.h"

#include "transport/relay_response_keys.h"
#include "transport/response_signature.h"

namespace quorvell::test {
namespace {

using ConfigSecurityTest = ConfigServiceFixture;

TEST_F(ConfigSecurityTest, PrekeyRepetitionFollowsAVerifiedFullRolloutAndLogsOnce)
{
    serve({{"handshake",
        block(R"({"prekey_until_confirmed_send_enabled":true,"prekey_until_confirmed_send_percent":100})")}});
    refresh();
    EXPECT_TRUE(ratchetSwitches.prekeyUntilConfirmedSend.load());
    refresh();
    EXPECT_EQ(countLog(QStringLiteral("event=handshake.prekey_send_flag_applied")), 1);
}

TEST_F(ConfigSecurityTest, HandshakeAuthValuesSurviveALaterConfigurationWithoutTheBlock)
{
    serve({{"handshake_auth2", block(R"({"require_all":true})")}});
    refresh();
    EXPECT_EQ(host.kv.value(QStringLiteral("hs_auth.require_all")), QStringLiteral("1"));
    serve({});
    refresh();
    EXPECT_EQ(host.kv.value(QStringLiteral("hs_auth.require_all")), QStringLiteral("1"));
}

TEST_F(ConfigSecurityTest, AnUnverifiedRoomsBlockTurnsSenderKeySendingOff)
{
    const Json rooms = block(R"({"sender_key_send_enabled":true})");
    serve({{"rooms", rooms}});
    refresh();
    EXPECT_TRUE(roomSenderKeySwitches.sendEnabled.load());
    serve({{"rooms", rooms}}, "rooms");
    refresh();
    EXPECT_FALSE(roomSenderKeySwitches.sendEnabled.load());
}

TEST_F(ConfigSecurityTest, RelayResponseKeysChangeOnlyWithAVerifiedBlock)
{
    const Json auth = block(R"({"enforce_share":100,"relay_kid":"r1","relay_pub_b64":"cHVi"})");
    serve({{"server_auth", auth}});
    refresh();
    const TrustedResponseKeys expected{{QStringLiteral("r1"), QStringLiteral("cHVi")}};
    EXPECT_EQ(relayResponseKeys.keys(), expected);
    EXPECT_TRUE(ServerAuthEnforcement::of(ctx).enforced());

    // Stripped or forged: the keys of the last verified block stay.
    serve({});
    refresh();
    EXPECT_EQ(relayResponseKeys.keys(), expected);
    serve({{"server_auth", auth}}, "server_auth");
    refresh();
    EXPECT_EQ(relayResponseKeys.keys(), expected);
    EXPECT_TRUE(ServerAuthEnforcement::of(ctx).enforced());

    // A verified block with no key id empties the map on purpose.
    serve({{"server_auth", block(R"({"enforce_share":100,"relay_kid":"","relay_pub_b64":""})")}});
    refresh();
    EXPECT_TRUE(relayResponseKeys.keys().empty());
    EXPECT_TRUE(ServerAuthEnforcement::of(ctx).enforced());
}

} // namespace
} // namespace quorvell::test
