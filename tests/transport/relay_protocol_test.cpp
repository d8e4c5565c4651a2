#include "transport/relay_protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace quorvell;
using namespace quorvell::relay;

namespace {

struct FrameCase {
    const char* text;
    std::function<void(const ServerMsg&)> check; // empty: a parse failure
};

} // namespace

TEST(RelayFrames, ServerFramesParseOrFailAsTheProtocolSays)
{
    const std::vector<FrameCase> cases = {
        {R"({"type":"welcome","device_id":"d","next_seq":7.0})",
            [](const ServerMsg& m) { EXPECT_EQ(std::get<Welcome>(m).nextSeq, 7); }},
        {R"({"type":"welcome","device_id":"d","next_seq":7.9})",
            [](const ServerMsg& m) { EXPECT_EQ(std::get<Welcome>(m).nextSeq, 7); }},
        {R"({"type":"welcome","next_seq":7})", {}},
        {R"({"type":"welcome","device_id":"d","next_seq":"7"})", {}},
        {R"({"type":"sent_ok","msg_id":"m","device_set_stale":"true"})",
            [](const ServerMsg& m) {
                const auto& ok = std::get<SentOk>(m);
                EXPECT_EQ(ok.msgId, u"m");
                EXPECT_FALSE(ok.deviceSetStale);
                EXPECT_FALSE(ok.deviceIds);
                EXPECT_FALSE(ok.delivery);
            }},
        {R"({"type":"sent_ok","msg_id":"m","device_set_stale":true,"device_ids":["a",3,"b"]})",
            [](const ServerMsg& m) {
                const auto& ok = std::get<SentOk>(m);
                EXPECT_TRUE(ok.deviceSetStale);
                EXPECT_EQ(ok.deviceIds, (QStringList{"a", "b"}));
            }},
        {R"({"type":"sent_ok","msg_id":"m","delivery":5})",
            [](const ServerMsg& m) { EXPECT_FALSE(std::get<SentOk>(m).delivery); }},
        {R"({"type":"sent_ok","msg_id":"m","delivery":"dropped_offline","device_set_stale":1})",
            [](const ServerMsg& m) {
                EXPECT_EQ(std::get<SentOk>(m).delivery, QStringLiteral("dropped_offline"));
                EXPECT_FALSE(std::get<SentOk>(m).deviceSetStale);
            }},
        {R"({"type":"sent_ok"})", {}},
        {R"({"type":"deliver","device_id":"d","seq":12,"msg_id":"m","ciphertext_b64":"Y3Q=","from_device_id":"s"})",
            [](const ServerMsg& m) {
                const auto& d = std::get<Deliver>(m);
                EXPECT_EQ(d.seq, 12);
                EXPECT_EQ(d.msgId, u"m");
                EXPECT_EQ(d.ciphertextB64, u"Y3Q=");
                EXPECT_EQ(d.fromDeviceId, QStringLiteral("s"));
            }},
        {R"({"type":"deliver","device_id":"d","seq":12,"msg_id":"m","ciphertext_b64":"Y3Q=","from_device_id":null})",
            [](const ServerMsg& m) { EXPECT_FALSE(std::get<Deliver>(m).fromDeviceId); }},
        {R"({"type":"deliver","seq":12,"msg_id":"m","ciphertext_b64":"x"})", {}},
        {R"({"type":"deliver","device_id":"d","seq":12,"msg_id":"m"})", {}},
        // Sequences beyond the signed 64-bit range clamp to it, never wrap negative.
        {R"({"type":"deliver","device_id":"d","seq":18446744073709551615,"msg_id":"m","ciphertext_b64":"x"})",
            [](const ServerMsg& m) { EXPECT_EQ(std::get<Deliver>(m).seq, std::numeric_limits<int64_t>::max()); }},
        {R"({"type":"deliver","device_id":"d","seq":1e300,"msg_id":"m","ciphertext_b64":"x"})",
            [](const ServerMsg& m) { EXPECT_EQ(std::get<Deliver>(m).seq, std::numeric_limits<int64_t>::max()); }},
        {R"({"type":"welcome","device_id":"d","next_seq":18446744073709551615})",
            [](const ServerMsg& m) { EXPECT_EQ(std::get<Welcome>(m).nextSeq, std::numeric_limits<int64_t>::max()); }},
        {R"({"type":"error"})",
            [](const ServerMsg& m) {
                EXPECT_EQ(std::get<ErrorMsg>(m).code, u"unknown");
                EXPECT_EQ(std::get<ErrorMsg>(m).message, u"");
            }},
        {R"({"type":"error","code":"auth_failed","message":null})",
            [](const ServerMsg& m) { EXPECT_EQ(std::get<ErrorMsg>(m).code, u"auth_failed"); }},
        {R"({"type":"error","code":5})", {}},
        {R"({"type":"send_error"})",
            [](const ServerMsg& m) {
                const auto& e = std::get<SendErrorMsg>(m);
                EXPECT_EQ(e.msgId, u"");
                EXPECT_EQ(e.code, u"unknown");
                EXPECT_EQ(e.message, u"");
            }},
        {R"({"type":"send_error","msg_id":"m","code":[]})", {}},
        {R"({"type":"pong"})", [](const ServerMsg& m) { EXPECT_TRUE(std::holds_alternative<Pong>(m)); }},
        {R"({"type":"hello"})", [](const ServerMsg& m) { EXPECT_TRUE(std::holds_alternative<Unknown>(m)); }},
        {R"({})", [](const ServerMsg& m) { EXPECT_TRUE(std::holds_alternative<Unknown>(m)); }},
        {R"({"type":null})", [](const ServerMsg& m) { EXPECT_TRUE(std::holds_alternative<Unknown>(m)); }},
        {R"({"type":3})", {}},
        {R"([1,2])", {}},
        {R"(not json)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.check) {
            EXPECT_THROW(parseServerMsg(QString::fromUtf8(c.text)), FrameParseError);
        } else {
            c.check(parseServerMsg(QString::fromUtf8(c.text)));
        }
    }
}

// A frame nesting past the shared depth limit is a parse failure of that one
// frame (it used to overflow the stack while being read); nesting within the
// limit in a member the client ignores still reads.
TEST(RelayFrames, DeeplyNestedFramesAreParseFailures)
{
    const auto frame = [](int depth) {
        return QStringLiteral(R"({"z":)") + QString(depth, u'[') + QString(depth, u']')
            + QStringLiteral(R"(,"type":"pong"})");
    };
    EXPECT_THROW(parseServerMsg(frame(3000)), FrameParseError); // the 6 KB frame of the report
    EXPECT_THROW(parseServerMsg(frame(64)), FrameParseError); // 65 levels with the root object
    EXPECT_TRUE(std::holds_alternative<Pong>(parseServerMsg(frame(63))));
}

TEST(RelayFrames, ClientFramesHaveTheirMembersInOrder)
{
    struct Case {
        QString frame;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {ClientMsg::helloAuth("828", "dev", "n==", "s==", 17),
            R"({"type":"hello_auth","device_id":"dev","ts_ms":17,"nonce_b64":"n==","signature_b64":"s==","client_build":"828"})"},
        {ClientMsg::helloAuth("", "dev", "n==", "s==", 17),
            R"({"type":"hello_auth","device_id":"dev","ts_ms":17,"nonce_b64":"n==","signature_b64":"s=="})"},
        {ClientMsg::ack("dev", "m1", 5), R"({"type":"ack","device_id":"dev","seq":5,"msg_id":"m1"})"},
        {ClientMsg::ping(), R"({"type":"ping"})"},
        {ClientMsg::fetchPending("dev", 9), R"({"type":"fetch_pending","device_id":"dev","from_seq":9})"},
        {ClientMsg::send("Y3Q=", 0, "m1", false, std::nullopt, "to", QStringLiteral("  \t "), 86400),
            R"({"type":"send","to_device_id":"to","msg_id":"m1","ciphertext_b64":"Y3Q=","ttl_seconds":86400})"},
        {ClientMsg::send("Y3Q=", 0, "m1", false, QString(), "to", std::nullopt, 60),
            R"({"type":"send","to_device_id":"to","msg_id":"m1","ciphertext_b64":"Y3Q=","ttl_seconds":60})"},
        {ClientMsg::send(
             "Y3Q=", 1700000000000, "m1", true, QStringLiteral("dg"), "to", QStringLiteral(" {\"k\":1} "), 60),
            R"({"type":"send","to_device_id":"to","msg_id":"m1","ciphertext_b64":"Y3Q=","ttl_seconds":60,"transport_meta_json":"{\"k\":1}","deliver_at_ms":1700000000000,"online_only":true,"rcpt_digest":"dg"})"},
        // Texts with quotes and control characters stay valid JSON.
        {ClientMsg::ack("d\"\n", "m", 1), R"({"type":"ack","device_id":"d\"\n","seq":1,"msg_id":"m"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.toStdString(), c.expected);
    }
}

TEST(RelayFrames, SessionEndingCodes)
{
    for (const char* code : {"bad_handshake", "auth_required", "auth_failed", "session_replaced"}) {
        EXPECT_TRUE(endsSession(QString::fromLatin1(code))) << code;
    }
    EXPECT_FALSE(endsSession(QStringLiteral("rate_limited")));
}
