#include "crypto/crypto_errors.h"
#include "ratchet/payload_padding.h"
#include "ratchet/wire_v1.h"
#include "ratchet/wire_v3.h"
#include "ratchet_test_util.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::hx;

QByteArray frame(const char* magic, int kind, QByteArray header, QByteArray body = {}, int declaredLen = -1)
{
    const int len = declaredLen >= 0 ? declaredLen : int(header.size());
    QByteArray out(magic, 4);
    out.append(char(kind));
    out.append(char((len >> 8) & 0xff));
    out.append(char(len & 0xff));
    return out + header + body;
}

TEST(RatchetWireV3, SessionFrameMatchesKnownAnswer)
{
    const Json& v = test::knownAnswers()["session_frame"];
    const QByteArray wire = RatchetWireV3::encodeSession(QString::fromStdString(v["dh_pub_b64"].get<std::string>()),
        v["hsv"].get<int64_t>(), v["n"].get<int64_t>(), v["pn"].get<int64_t>(), hx(v["body"]), v["se"].get<int64_t>(),
        QString::fromStdString(v["sender_device_id"].get<std::string>()));
    EXPECT_EQ(wire.toHex(), hx(v["wire"]).toHex());
    auto d = RatchetWireV3::tryDecode(wire);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, RatchetWireKindV3::session);
    EXPECT_EQ(d->body, hx(v["body"]));
    EXPECT_EQ(d->headerBytes, wire.mid(7, d->headerBytes.size()));
    EXPECT_EQ(RatchetWireV3::headerBytes(d->header), d->headerBytes);
}

TEST(RatchetWireV3, OptionalHeaderKeys)
{
    struct Case {
        std::optional<int64_t> hsv;
        std::optional<int64_t> se;
        const char* json;
    };
    for (const Case& c : {Case{std::nullopt, std::nullopt, R"({"sender_device_id":"d","dh_pub_b64":"K","pn":1,"n":2})"},
             Case{0, 0, R"({"sender_device_id":"d","dh_pub_b64":"K","pn":1,"n":2})"},
             Case{1, 5, R"({"sender_device_id":"d","dh_pub_b64":"K","pn":1,"n":2,"se":5,"hsv":1})"}}) {
        const QByteArray wire = RatchetWireV3::encodeSession("K", c.hsv, 2, 1, "body", c.se, "d");
        auto d = RatchetWireV3::tryDecode(wire);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->headerBytes.toStdString(), c.json);
    }
}

TEST(RatchetWireV3, DirectHeaderBytesEqualTheJsonWriter)
{
    // Plain text takes the direct writer; quotes, backslashes, control and
    // non-ASCII characters take the JSON writer's escaping.
    for (const QString& sender : {QStringLiteral("dev-1"), QStringLiteral("a\"b"), QStringLiteral("a\\b"),
             QStringLiteral("tab\there"), QStringLiteral("caf\u00e9"), QString()}) {
        for (const int64_t big : {int64_t(0), int64_t(7), int64_t(1700000000000), int64_t(-3)}) {
            SCOPED_TRACE(sender.toStdString());
            const auto json = RatchetWireV3::headerBytes(RatchetWireV3::sessionHeader("K+/=", 1, big, 3, big, sender));
            EXPECT_EQ(RatchetWireV3::sessionHeaderBytes("K+/=", 1, big, 3, big, sender), json);
            EXPECT_EQ(RatchetWireV3::sessionHeaderBytes("K", std::nullopt, 1, big, std::nullopt, sender),
                RatchetWireV3::headerBytes(
                    RatchetWireV3::sessionHeader("K", std::nullopt, 1, big, std::nullopt, sender)));
        }
    }
    const QByteArray header = RatchetWireV3::sessionHeaderBytes("K", 1, 2, 3, 4, "d");
    EXPECT_EQ(RatchetWireV3::encodeWithHeaderBytes(RatchetWireKindV3::session, header, "body"),
        RatchetWireV3::encodeSession("K", 1, 2, 3, "body", 4, "d"));
}

TEST(RatchetWireV3, DecodeTable)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* error; // nullptr: decodes; "" : no result
    };
    const std::vector<Case> cases = {
        {"too short", QByteArray("QKS2\0\0", 6), ""},
        {"other magic", frame("QKSX", 0, "{}"), ""},
        {"v1 frame", frame("QKS1", 0, "{}"), ""},
        {"unknown kind", frame("QKS2", 2, "{}"), "Bad state: unknown wire kind: 2"},
        {"kind 255", frame("QKS2", 255, "{}"), "Bad state: unknown wire kind: 255"},
        {"truncated header", frame("QKS2", 0, "{", {}, 2), "Bad state: truncated header"},
        {"empty header", frame("QKS2", 0, ""), "FormatError"},
        {"array header", frame("QKS2", 0, "[1]"), "FormatError"},
        {"bad utf-8 header", frame("QKS2", 0, "{\"a\":\"\xff\"}"), "FormatError"},
        {"empty object, no body", frame("QKS2", 1, "{}"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == nullptr) {
            auto d = RatchetWireV3::tryDecode(c.bytes);
            ASSERT_TRUE(d);
            EXPECT_TRUE(d->header.empty());
            EXPECT_TRUE(d->body.isEmpty());
            EXPECT_EQ(d->kind, RatchetWireKindV3::prekey);
        } else if (*c.error == '\0') {
            EXPECT_FALSE(RatchetWireV3::tryDecode(c.bytes));
        } else {
            try {
                RatchetWireV3::tryDecode(c.bytes);
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
            }
        }
    }
    // The v1 reader is the mirror image.
    EXPECT_FALSE(RatchetWireV1::tryDecode(frame("QKS2", 0, "{}")));
    auto v1 = RatchetWireV1::tryDecode(frame("QKS1", 0, R"({"sender_device_id":"x"})", "tail"));
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->kind, RatchetWireKindV1::session);
    EXPECT_EQ(v1->body, "tail");
    EXPECT_EQ(toText(v1->kind), "RatchetWireKindV1.session");
    EXPECT_EQ(toText(RatchetWireKindV3::prekey), "RatchetWireKindV3.prekey");
}

TEST(RatchetWireV3, HeaderSizeLimit)
{
    Json h = Json::object();
    h["sender_device_id"] = std::string(65'535 - 23, 'x'); // {"sender_device_id":"..."} = 65535
    EXPECT_EQ(RatchetWireV3::headerBytes(h).size(), 65'535);
    auto d = RatchetWireV3::tryDecode(RatchetWireV3::encodePrekey(h, "b"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, "b");
    h["sender_device_id"] = std::string(65'535 - 22, 'x');
    try {
        RatchetWireV3::encodePrekey(h, "b");
        FAIL();
    } catch (const crypto::StateError& e) {
        EXPECT_STREQ(e.what(), "Bad state: header too large");
    }
}

TEST(PayloadPadding, Buckets)
{
    const std::vector<std::pair<int64_t, int64_t>> lengths = {
        {-3, -3},
        {0, 0},
        {1, 160},
        {100, 160},
        {160, 160},
        {161, 512},
        {1024, 1024},
        {2049, 4096},
        {4096, 4096},
        {4097, 8192},
        {8192, 8192},
        {8193, 12288},
    };
    for (auto [in, out] : lengths) {
        EXPECT_EQ(paddedPayloadLength(in), out) << in;
    }
    auto json = [](int n) { return "{" + QByteArray(n - 2, 'a') + "}"; };
    EXPECT_EQ(padPayloadForWire(json(100)), json(100) + QByteArray(60, ' '));
    EXPECT_EQ(padPayloadForWire(json(160)).size(), 160);
    EXPECT_EQ(padPayloadForWire(json(161)).size(), 512);
    EXPECT_EQ(padPayloadForWire(json(4097)).size(), 8192);
    EXPECT_EQ(padPayloadForWire(json(8192)).size(), 8192);
    for (const QByteArray& untouched : {"[" + QByteArray(298, 'a') + "]", json(299) + " ", QByteArray()}) {
        EXPECT_EQ(padPayloadForWire(untouched), untouched);
    }
    // A padded payload is still the same JSON object.
    EXPECT_EQ(parseJson(padPayloadForWire(R"({"v":1})")), parseJson(QByteArray(R"({"v":1})")));
}

} // namespace
} // namespace quorvell
