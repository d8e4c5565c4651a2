#include "models/e2e_payload_v1.h"

#include "core/base64.h"
#include "models/payload_events_v1.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

QByteArray b(const char* s)
{
    return QByteArray(s);
}

std::string b64Of(int n, char fill = 'k')
{
    return b64EncodeStd(QByteArray(n, fill));
}

std::string failureOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(E2ePayloadV1, VersionAndRootRules)
{
    struct Case {
        const char* json;
        const char* failure; // nullptr: decodes
    };
    const std::vector<Case> cases = {
        {R"({"v":1})", nullptr},
        {R"({"v":1.7})", nullptr},
        {R"({"v":2})", "unsupported payload version: 2"},
        {R"({})", "unsupported payload version: null"},
        {R"({"v":null})", "unsupported payload version: null"},
        {R"({"v":"1"})", "FormatError: v: not a number"},
        {R"([1])", "FormatError: e2e payload: root is not a JSON object"},
        {"{\"v\":1,\"sender_device_id\":\"\xc3\x28\"}", "FormatError"},
        {R"({"v":1)", "FormatError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string f = failureOf([&] { E2ePayloadV1::decode(b(c.json)); });
        if (c.failure) {
            EXPECT_TRUE(f.starts_with(c.failure)) << f;
        } else {
            EXPECT_EQ(f, "(no failure)");
        }
    }
    EXPECT_THROW(E2ePayloadV1::decode(b(R"({"v":3})")), PayloadVersionError);
    EXPECT_THROW(E2ePayloadV1::decode(b(R"([])")), crypto::FormatError);
}

TEST(E2ePayloadV1, LenientEnvelopeFields)
{
    auto p = E2ePayloadV1::decode(b(R"({"v":1,"sender_device_id":42,"created_at_ms":"x","events":{}})"));
    EXPECT_EQ(p.senderDeviceId, "");
    EXPECT_EQ(p.createdAtMs, 0);
    EXPECT_TRUE(p.events.empty());
    p = E2ePayloadV1::decode(b(R"({"v":1,"sender_device_id":" d1 ","created_at_ms":12.9})"
                               "    "));
    EXPECT_EQ(p.senderDeviceId, " d1 "); // not trimmed
    EXPECT_EQ(p.createdAtMs, 12);
}

TEST(E2ePayloadV1, CapsAreCutAndFiltered)
{
    Json twenty = Json::array();
    for (int i = 0; i < 20; ++i) {
        twenty.push_back("c" + std::to_string(i));
    }
    Json root = {{"v", 1}, {"caps", twenty}};
    auto p = E2ePayloadV1::decode(dumpJsonBytes(root));
    ASSERT_EQ(p.caps.size(), 16);
    EXPECT_EQ(p.caps.back(), "c15");
    p = E2ePayloadV1::decode(b(R"({"v":1,"caps":["rk2",5,"msx1"]})"));
    EXPECT_EQ(p.caps, QStringList({"rk2", "msx1"}));

    E2ePayloadV1 noCaps("d", 5, {});
    EXPECT_EQ(noCaps.encode(), R"({"v":1,"sender_device_id":"d","created_at_ms":5,"events":[]})");
    E2ePayloadV1 withCaps("d", 5, {}, E2ePayloadV1::ownCaps());
    EXPECT_EQ(withCaps.encode(),
        R"({"v":1,"sender_device_id":"d","created_at_ms":5,"events":[],"caps":["rk2","rc1","msx1"]})");
}

TEST(E2ePayloadV1, BadEventsAreDroppedAndUnknownOnesKeptWhole)
{
    const std::string json = R"({"v":1,"sender_device_id":"d","created_at_ms":1,"events":[5,)"
                             R"({"type":"gkey","room_id":"r","epoch":0,"counter":0,"chain_key_b64":")"
        + b64Of(31)
        + R"("},{"type":"future_thing","zeta":[1,{"b":2}],"alpha":"x"},{"type":null},)"
          R"({"type":"msg","event_id":"e1","text":"hi"}]})";
    auto p = E2ePayloadV1::decode(QByteArray::fromStdString(json));
    ASSERT_EQ(p.events.size(), 2u);
    auto unknown = std::dynamic_pointer_cast<const UnknownEventV1>(p.events[0]);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->type(), "future_thing");
    EXPECT_EQ(p.events[1]->type(), "msg");
    // Re-encoding writes the unknown event back with its keys in their order.
    EXPECT_EQ(p.encode().toStdString(),
        R"({"v":1,"sender_device_id":"d","created_at_ms":1,"events":[)"
        R"({"type":"future_thing","zeta":[1,{"b":2}],"alpha":"x"},{"type":"msg","event_id":"e1","text":"hi"}]})");
    // An event without "type" is unknown too, and survives.
    auto q = E2ePayloadV1::decode(b(R"({"v":1,"events":[{"x":1}]})"));
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_EQ(q.events[0]->toJson().dump(), R"({"x":1})");
}

// Depth counts the root object, the events list and the event itself: an
// event member nesting 61 lists makes a payload of exactly the shared limit,
// which reads and writes back unchanged; one more level refuses the whole
// payload as a format failure (the caller's undecodable path), also when the
// deep value is last or sits in a known event, instead of overflowing the
// stack while reading, copying or writing it.
TEST(E2ePayloadV1, NestingPastTheLimitRefusesThePayload)
{
    const auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    };
    const std::string atLimit = R"({"v":1,"sender_device_id":"d","created_at_ms":1,"events":[)"
                                R"({"type":"future_thing","zeta":)"
        + nested(61) + "}]}";
    const auto p = E2ePayloadV1::decode(QByteArray::fromStdString(atLimit));
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.encode().toStdString(), atLimit);

    const std::vector<std::string> refused = {
        R"({"v":1,"events":[{"type":"future_thing","zeta":)" + nested(62) + "}]}",
        R"({"v":1,"events":[{"a":1,"last":)" + nested(3000) + "}]}",
        R"({"v":1,"events":[{"type":"call","quality_summary":{"x":)" + nested(3000) + "}}]}",
        R"({"v":1,"events":[],"z":)" + nested(160'000) + "}",
    };
    for (const auto& json : refused) {
        SCOPED_TRACE(json.substr(0, 60));
        EXPECT_THROW(E2ePayloadV1::decode(QByteArray::fromStdString(json)), crypto::FormatError);
    }
}

TEST(RoomKeyEvents, StrictReaderFailures)
{
    const std::string key = b64Of(32);
    struct Case {
        std::string json;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {R"({"room_id":"r","epoch":-1,"counter":0,"chain_key_b64":")" + key + "\"}", "epoch: negative"},
        {R"({"room_id":"  ","epoch":0,"counter":0,"chain_key_b64":")" + key + "\"}", "room_id: empty"},
        {R"({"room_id":7,"epoch":0,"counter":0,"chain_key_b64":")" + key + "\"}", "room_id: empty"},
        {R"({"room_id":"r","epoch":"0","counter":0,"chain_key_b64":")" + key + "\"}", "epoch: not a number"},
        {R"({"room_id":"r","epoch":0,"chain_key_b64":")" + key + "\"}", "counter: not a number"},
        {R"({"room_id":"r","epoch":0,"counter":0,"chain_key_b64":")" + b64Of(31) + "\"}",
            "chain_key_b64: expected 32 bytes, got 31"},
        {R"({"room_id":"r","epoch":0,"counter":0,"chain_key_b64":"@@"})", "chain_key_b64: not base64"},
        {R"({"room_id":"r","epoch":0,"counter":0,"chain_key_b64":5})", "chain_key_b64: not a string"},
        {R"({"room_id":"r","epoch":0,"counter":0,"chain_key_b64":")" + key + R"(","issued_at_ms":"1"})",
            "issued_at_ms: not a number"},
        {R"({"room_id":"r","epoch":0,"counter":0,"chain_key_b64":")" + key + R"(","signing_pub_b64":")" + b64Of(33)
                + "\"}",
            "signing_pub_b64: expected 32 bytes, got 33"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(
            failureOf([&] { RoomKeyEventV1::fromJson(*parseJson(c.json)); }), std::string("FormatError: ") + c.failure);
    }
}

TEST(RoomKeyEvents, RoundTripsAndTextForm)
{
    const std::string json = R"({"type":"gkey","room_id":" r1 ","epoch":2.0,"counter":5,"chain_key_b64":")" + b64Of(32)
        + R"(","signing_pub_b64":")" + b64Of(32, 's') + "\"}";
    auto e = RoomKeyEventV1::fromJson(*parseJson(json));
    EXPECT_EQ(e.roomId, "r1");
    EXPECT_EQ(e.issuedAtMs, 0);
    EXPECT_EQ(e.toString(), "RoomKeyEventV1(r1, epoch=2, counter=5, key=<redacted>)");
    EXPECT_EQ(dumpJson(e.toJson()),
        R"({"type":"gkey","room_id":"r1","epoch":2,"counter":5,"chain_key_b64":")" + b64Of(32)
            + R"(","issued_at_ms":0,"signing_pub_b64":")" + b64Of(32, 's') + "\"}");

    // gmsg: the ciphertext is read first and must hold a tag.
    const std::string msgBase = R"("room_id":"r","epoch":1,"counter":2,"nonce_b64":")" + b64Of(24) + "\"";
    EXPECT_EQ(failureOf([&] {
        RoomMessageEventV1::fromJson(*parseJson(R"({"ciphertext_b64":")" + b64Of(15) + R"(","room_id":""})"));
    }),
        "FormatError: ciphertext_b64: shorter than the tag");
    EXPECT_EQ(failureOf([&] { RoomMessageEventV1::fromJson(*parseJson(std::string(R"({"room_id":"r"})"))); }),
        "FormatError: ciphertext_b64: not a string");
    auto m = RoomMessageEventV1::fromJson(*parseJson("{\"ciphertext_b64\":\"" + b64Of(16) + "\"," + msgBase + "}"));
    EXPECT_EQ(m.ciphertext.size(), 16);
    EXPECT_FALSE(m.sig);
    EXPECT_EQ(dumpJson(m.toJson()),
        R"({"type":"gmsg","room_id":"r","epoch":1,"counter":2,"nonce_b64":")" + b64Of(24) + R"(","ciphertext_b64":")"
            + b64Of(16) + "\"}");
    EXPECT_THROW(RoomMessageEventV1::fromJson(*parseJson(
                     "{\"ciphertext_b64\":\"" + b64Of(16) + "\"," + msgBase + ",\"sig_b64\":\"" + b64Of(63) + "\"}")),
        crypto::FormatError);

    auto ack = RoomKeyAckEventV1::fromJson(*parseJson(std::string(R"({"room_id":"r","epoch":1,"raw_v1":"true"})")));
    EXPECT_FALSE(ack.rawV1);
    ack.rawV1 = true;
    EXPECT_EQ(dumpJson(ack.toJson()), R"({"type":"gkeyack","room_id":"r","epoch":1,"raw_v1":true})");
    auto req = RoomKeyRequestEventV1::fromJson(*parseJson(std::string(R"({"room_id":"r","epoch":3})")));
    EXPECT_EQ(dumpJson(req.toJson()), R"({"type":"gkeyreq","room_id":"r","epoch":3})");
}

} // namespace
} // namespace quorvell
