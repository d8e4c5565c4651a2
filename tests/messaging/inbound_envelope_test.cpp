#include "messaging/inbound_envelope.h"

#include "core/base64.h"
#include "messaging/content_commands.h"
#include "models/payload_events_v1.h"
#include "ratchet/wire_v3.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvell {
namespace {

QByteArray v3Wire(const QString& sender, std::optional<int64_t> epoch)
{
    return RatchetWireV3::encodeSession(QStringLiteral("AAAA"), std::nullopt, 1, 0, QByteArray("body"), epoch, sender);
}

std::shared_ptr<MsgEventV1> msg(const QString& text, std::optional<int64_t> exp = std::nullopt)
{
    auto m = std::make_shared<MsgEventV1>();
    m->eventId = QStringLiteral("m");
    m->text = text;
    m->exp = exp;
    return m;
}

TEST(InboundEnvelope, ClaimedSenderEpochAndSenderChecks)
{
    EXPECT_EQ(claimedWireSenderDeviceId(v3Wire(QStringLiteral(" d1 "), 5)), QStringLiteral("d1"));
    EXPECT_EQ(claimedWireSenderDeviceId(v3Wire(QStringLiteral(""), 5)), std::nullopt);
    EXPECT_EQ(claimedWireSenderDeviceId(QByteArray("QKS2\x07garbage")), std::nullopt);
    EXPECT_EQ(claimedWireSenderDeviceId(QByteArray("QKR1{}")), std::nullopt);
    Json numeric = Json::object();
    numeric["sender_device_id"] = 7;
    EXPECT_EQ(claimedWireSenderDeviceId(RatchetWireV3::encodePrekey(numeric, QByteArray("b"))), std::nullopt);

    EXPECT_EQ(wireSessionEpoch(QString::fromLatin1(b64Encode(v3Wire(QStringLiteral("d1"), 1700)))), 1700);
    EXPECT_EQ(
        wireSessionEpoch(QString::fromLatin1(b64Encode(v3Wire(QStringLiteral("d1"), std::nullopt)))), std::nullopt);
    EXPECT_EQ(wireSessionEpoch(QStringLiteral("not base64!")), std::nullopt);

    using C = EnvelopeSenderCheck;
    const QString own = QStringLiteral("me");
    EXPECT_EQ(checkEnvelopeSender(QStringLiteral("me"), std::nullopt, QStringLiteral(" me ")), C::selfNamedDrop);
    EXPECT_EQ(checkEnvelopeSender(QStringLiteral("a"), QStringLiteral("b"), own), C::senderMismatchDrop);
    EXPECT_EQ(checkEnvelopeSender(QStringLiteral("a"), QStringLiteral("a"), own), C::open);
    EXPECT_EQ(checkEnvelopeSender(std::nullopt, QStringLiteral("b"), own), C::open);
    EXPECT_EQ(checkEnvelopeSender(QStringLiteral("a"), std::nullopt, own), C::open);
}

TEST(InboundEnvelope, WhatAPayloadStores)
{
    const auto hello = msg(QStringLiteral("hello"), 30);
    const auto typing = msg(QStringLiteral("__quorvell_typing_v1__:e30="));
    const auto del = msg(buildDeleteForAllCommand({QStringLiteral("x")}));
    const auto sticker = std::make_shared<StickerEventV1>();
    sticker->exp = 60;
    const auto receipt = std::make_shared<ReceiptEventV1>();
    const auto roomKey = std::make_shared<RoomKeyRequestEventV1>();

    EXPECT_TRUE(inboundEventIsVisibleMessage(*hello));
    EXPECT_FALSE(inboundEventIsVisibleMessage(*typing));
    EXPECT_FALSE(inboundEventIsVisibleMessage(*del));
    EXPECT_TRUE(inboundEventIsVisibleMessage(*sticker));
    EXPECT_FALSE(inboundEventIsVisibleMessage(*receipt));
    EXPECT_EQ(disappearSecondsOf(*hello), 30);
    EXPECT_EQ(disappearSecondsOf(*sticker), 60);
    EXPECT_EQ(disappearSecondsOf(*receipt), std::nullopt);

    const E2ePayloadV1 mixed(QStringLiteral("d1"), 1, {roomKey, receipt, sticker, hello});
    EXPECT_EQ(inboundPrimaryEvent(mixed), sticker);
    const E2ePayloadV1 noContent(QStringLiteral("d1"), 1, {roomKey, receipt});
    EXPECT_EQ(inboundPrimaryEvent(noContent), receipt);
    const E2ePayloadV1 keysOnly(QStringLiteral("d1"), 1, {roomKey});
    EXPECT_EQ(inboundPrimaryEvent(keysOnly), nullptr);

    EXPECT_EQ(inboundRowType(sticker.get(), true), QStringLiteral("sticker"));
    EXPECT_EQ(inboundRowType(hello.get(), true), QStringLiteral("msg"));
    EXPECT_EQ(inboundRowType(del.get(), false), QStringLiteral("sys"));
    EXPECT_EQ(inboundRowType(nullptr, false), QStringLiteral("sys"));

    EXPECT_EQ(inboundConvoId(QStringLiteral("bob"), QStringLiteral("d1")), QStringLiteral("bob"));
    EXPECT_EQ(inboundConvoId(QString(), QStringLiteral("d1")), QStringLiteral("dev:d1"));
    EXPECT_EQ(inboundConvoId(std::nullopt, std::nullopt), QStringLiteral("unknown"));
}

} // namespace
} // namespace quorvell
