#include "rooms/room_raw_wire.h"

#include <gtest/gtest.h>

namespace quorvell::test {
namespace {

RoomMessageEventV1 signedEvent()
{
    RoomMessageEventV1 e;
    e.roomId = QStringLiteral("group:abcdefghijkl");
    e.epoch = 3;
    e.counter = 41;
    e.nonce = QByteArray(24, '\x01');
    e.ciphertext = QByteArray(40, '\x02');
    e.sig = QByteArray(64, '\x03');
    return e;
}

QByteArray wireWith(const char* json)
{
    return QByteArray("QKR1") + QByteArray(json);
}

TEST(RoomRawWire, RoundTripAndWhatIsRefused)
{
    const QByteArray wire = RoomRawWire::encode(signedEvent());
    EXPECT_TRUE(
        wire.startsWith("QKR1{\"type\":\"gmsg\",\"room_id\":\"group:abcdefghijkl\",\"epoch\":3,\"counter\":41,"));
    EXPECT_FALSE(wire.contains(' '));
    const auto back = RoomRawWire::tryDecode(wire);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->roomId, QStringLiteral("group:abcdefghijkl"));
    EXPECT_EQ(back->counter, 41);
    EXPECT_EQ(back->sig, signedEvent().sig);

    RoomMessageEventV1 unsignedEvent = signedEvent();
    unsignedEvent.sig.reset();
    const QString nonce = QString::fromLatin1(QByteArray(24, '\x01').toBase64());
    const QString ct = QString::fromLatin1(QByteArray(16, '\x02').toBase64());
    const QString sig = QString::fromLatin1(QByteArray(64, '\x03').toBase64());
    auto gmsg = [&](const QString& extra) {
        return QByteArray("QKR1")
            + (QStringLiteral(
                   "{\"type\":\"gmsg\",\"room_id\":\" group:r \",\"epoch\":2.7,\"counter\":0,\"nonce_b64\":\"")
                + nonce + QStringLiteral("\",\"ciphertext_b64\":\"") + ct + QStringLiteral("\"") + extra
                + QStringLiteral("}"))
                  .toUtf8();
    };
    const auto ok = RoomRawWire::tryDecode(gmsg(QStringLiteral(",\"sig_b64\":\"") + sig + QStringLiteral("\"")));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->roomId, QStringLiteral("group:r"));
    EXPECT_EQ(ok->epoch, 2);

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> refused = {
        {"unsigned", RoomRawWire::encode(unsignedEvent)},
        {"unsigned, hand-written", gmsg(QString())},
        {"short signature", gmsg(QStringLiteral(",\"sig_b64\":\"AAAA\""))},
        {"magic only", QByteArray("QKR1")},
        {"other magic", QByteArray("QKR2{}")},
        {"not an object", wireWith("[1,2]")},
        {"other type", wireWith("{\"type\":\"gkey\"}")},
        {"malformed UTF-8", QByteArray("QKR1{\"type\":\"gmsg\",\"room_id\":\"\xff\"}")},
        {"not JSON", wireWith("{type")},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(RoomRawWire::tryDecode(c.bytes).has_value()) << c.name;
    }
    EXPECT_TRUE(RoomRawWire::looksLike(QByteArray("QKR1x")));
    EXPECT_FALSE(RoomRawWire::looksLike(QByteArray("QKR1")));
}

} // namespace
} // namespace quorvell::test
