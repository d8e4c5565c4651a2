#include "calls/call_signal_codec.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

TEST(CallSignalCodec, CommandTextsRoundTripAndBadOnesDecodeToNothing)
{
    Json payload = Json::object();
    payload["v"] = 1;
    payload["action"] = "offer";
    payload["callId"] = "c1";
    payload["sdp"] = "v=0\r\n";
    const QString text = CallSignalCommandCodec::encode(payload);
    EXPECT_TRUE(text.startsWith(QStringLiteral("__quorvell_call_cmd_v1__:")));
    EXPECT_EQ(text.size() % 4, (25 % 4)) << "padded base64url after the 25-character prefix";
    EXPECT_EQ(CallSignalCommandCodec::decode(QStringLiteral("  ") + text + QStringLiteral(" ")), payload);
    EXPECT_TRUE(CallSignalCommandCodec::isEncodedText(QStringLiteral("   ") + text));
    for (const QString& bad :
        {QStringLiteral("__quorvell_call_cmd_v1__:   "), QStringLiteral("__quorvell_call_cmd_v1__:!!!!"),
            QStringLiteral("__quorvell_call_cmd_v1__:WzFd"), QStringLiteral("hello")}) {
        EXPECT_FALSE(CallSignalCommandCodec::decode(bad).has_value()) << bad.toStdString();
    }
}

TEST(CallSignalCodec, OutgoingPayloadsAreNormalised)
{
    struct Case {
        const char* name;
        Json in;
        int64_t created;
        const char* signal;
    };
    const int64_t now = 1'700'000'000'000;
    const std::vector<Case> cases = {
        {"no signal id, no time", Json{{"action", " OFFER "}, {"callId", " c1 "}}, now, "fallback"},
        {"zero time", Json{{"action", "ice"}, {"callId", "c1"}, {"createdAtMs", 0}, {"signalId", " s9 "}}, now, "s9"},
        {"negative time", Json{{"action", "ice"}, {"callId", "c1"}, {"createdAtMs", -5}}, now, "fallback"},
        {"text time", Json{{"action", "ice"}, {"callId", "c1"}, {"createdAtMs", "12"}}, now, "fallback"},
        {"given time", Json{{"action", "ice"}, {"callId", "c1"}, {"createdAtMs", 42.9}}, 42, "fallback"},
    };
    for (const Case& c : cases) {
        const Json out = CallSignalCommandCodec::normalizeOutgoingPayload(c.in, now, QStringLiteral("fallback"));
        EXPECT_EQ(out["createdAtMs"].get<int64_t>(), c.created) << c.name;
        EXPECT_EQ(out["signalId"].get<std::string>(), c.signal) << c.name;
        EXPECT_EQ(out["callAttemptId"].get<std::string>(), "c1") << c.name << ": the call id stands in for the attempt";
    }
    const Json first = CallSignalCommandCodec::normalizeOutgoingPayload(cases[0].in, now, QStringLiteral("f"));
    EXPECT_EQ(first["action"], "offer");
    EXPECT_EQ(first["callId"], "c1");
    const Json legacy = CallSignalCommandCodec::normalizeOutgoingPayload(
        Json{{"callId", "c1"}, {"call_attempt_id", " a2 "}}, now, QStringLiteral("f"));
    EXPECT_EQ(legacy["callAttemptId"], "a2");
    EXPECT_EQ(legacy["call_attempt_id"], " a2 ") << "the older key stays as it was";
}

TEST(CallSignalCodec, InboundSignalIdsCapsAndIceBatches)
{
    EXPECT_EQ(CallSignalCommandCodec::resolveInboundSignalId(Json{{"signalId", " s1 "}}, QString(), QString()),
        QStringLiteral("s1"));
    EXPECT_EQ(CallSignalCommandCodec::resolveInboundSignalId(
                  Json{{"action", "HANGUP"}, {"callId", "c1"}, {"createdAtMs", 77}}, QStringLiteral(" d1 "),
                  QStringLiteral("p1")),
        QStringLiteral("legacy:p1:d1:c1:c1:hangup:77"));
    EXPECT_TRUE(CallSignalCommandCodec::resolveInboundSignalId(
        Json{{"action", "hangup"}, {"callId", "c1"}}, QStringLiteral("d1"), QStringLiteral("p1"))
                    .isEmpty());

    EXPECT_EQ(parseCallSignalCaps(Json::array({"RINGING", " ringing ", "ice_batch", "ice_batch", 5, "video"})),
        (QStringList{QStringLiteral("ringing"), QStringLiteral("ice_batch"), QStringLiteral("ice_batch")}));
    EXPECT_TRUE(parseCallSignalCaps(Json("ringing")).isEmpty());

    Json batch = Json::array();
    batch.push_back(Json{{"candidate", ""}});
    batch.push_back(Json("not an object"));
    for (int i = 0; i < 100; ++i) {
        batch.push_back(Json{{"candidate", "candidate:" + std::to_string(i)}, {"sdpMid", i % 2 ? "0" : ""},
            {"sdpMLineIndex", i % 3 ? Json(i) : Json("x")}});
    }
    const auto candidates = parseIceBatchCandidates(batch);
    ASSERT_EQ(candidates.size(), 64u);
    EXPECT_EQ(candidates[0].candidate, QStringLiteral("candidate:0"));
    EXPECT_FALSE(candidates[0].sdpMid.has_value());
    EXPECT_FALSE(candidates[0].sdpMLineIndex.has_value());
    EXPECT_EQ(candidates[1].sdpMid, std::optional<QString>(QStringLiteral("0")));
    EXPECT_EQ(candidates[1].sdpMLineIndex, std::optional<int64_t>(1));
}

TEST(CallSignalCodec, DeliveryPoliciesAndTransportMeta)
{
    EXPECT_EQ(CallSignalDeliveryPolicy::forAction(QStringLiteral(" ICE ")).name, QStringLiteral("ice"));
    EXPECT_EQ(
        CallSignalDeliveryPolicy::forAction(QStringLiteral("ringing"), true).name, QStringLiteral("recovery_ice"));
    EXPECT_EQ(CallSignalDeliveryPolicy::forAction(QStringLiteral("offer"), true).name, QStringLiteral("critical"));
    EXPECT_EQ(CallSignalDeliveryPolicy::recoveryIce().relayFlushTimeoutMs, 900);

    CallSignalDeliveryPolicy::MetaExtras invite;
    invite.callerProfileId = QStringLiteral(" p1 ");
    invite.callerDisplayName = QStringLiteral("   ");
    invite.convoId = QStringLiteral("p1");
    invite.isVideo = true;
    EXPECT_EQ(CallSignalDeliveryPolicy::buildTransportMetaJson(QStringLiteral("Invite"), QStringLiteral("a1"),
                  QStringLiteral("c1"), 5, QStringLiteral("s1"), invite),
        QStringLiteral(R"({"kind":"call_signal_v1","call":{"action":"invite","call_id":"c1","call_attempt_id":"a1",)"
                       R"("signal_id":"s1","created_at_ms":5,"delivery_mode":"normal","caller_profile_id":"p1",)"
                       R"("is_video":true,"convo_id":"p1"}})"));
    CallSignalDeliveryPolicy::MetaExtras recovery;
    recovery.deliveryMode = QStringLiteral("Recovery");
    EXPECT_EQ(CallSignalDeliveryPolicy::buildTransportMetaJson(
                  QStringLiteral("ice"), QStringLiteral("a1"), QStringLiteral("c1"), 5, QStringLiteral("s1"), recovery),
        QStringLiteral(R"({"kind":"call_signal_v1","call":{"action":"ice","call_id":"c1","call_attempt_id":"a1",)"
                       R"("signal_id":"s1","created_at_ms":5,"delivery_mode":"recovery"}})"));
    EXPECT_THROW(CallSignalDeliveryPolicy::buildTransportMetaJson(
                     QStringLiteral("ice"), QString(), QString(), 0, QStringLiteral("  "), {}),
        std::invalid_argument);
}

} // namespace
} // namespace quorvell::test
