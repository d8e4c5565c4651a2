#include "sessions/session_manager_v1.h"

#include "core/base64.h"
#include "crypto/crypto_errors.h"
#include "ratchet/wire_v3.h"
#include "storage/app_db_sessions.h"
#include "support/test_runtime.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

using test::runTask;

// The initiator's side of a legacy session, written by hand: this system
// only reads v1.
struct LegacySender {
    PrekeyInitiatorResultV1 init;
    int64_t sent = 0;

    QByteArray body(const QByteArray& plaintext)
    {
        const auto mk = crypto::hkdfSha256Key(crypto::secretView(init.session.sendChainKey), {},
            QByteArray(SessionRatchetV1::kMessageLabelPrefix) + QByteArray::number(sent));
        init.session.sendChainKey = crypto::hkdfSha256Key(
            crypto::secretView(init.session.sendChainKey), {}, SessionRatchetV1::kChainStepLabel);
        ++sent;
        const QByteArray nonce = crypto::randomBytes(24);
        return nonce + crypto::xchachaEncrypt(crypto::secretView(mk), nonce, plaintext);
    }
    QByteArray prekeyFrame(const QByteArray& plaintext)
    {
        return wire_detail::encodeFrame("QKS1", 1, init.header.toJson(), body(plaintext));
    }
    QByteArray sessionFrame(const QByteArray& plaintext)
    {
        Json h = Json::object();
        h["sender_device_id"] = "dev-old";
        return wire_detail::encodeFrame("QKS1", 0, h, body(plaintext));
    }
};

class LegacySessions : public test::RuntimeTest {
protected:
    void SetUp() override
    {
        db = openStore();
        const auto bundle = runTask(keys.createOrLoadAndAllocateOtk(0, "dev-me", "prof-me"));
        sender.init = PrekeyHandshakeV1().initiatorCreate(
            "dev-me", std::nullopt, std::nullopt, bundle.signedPrekeyId, bundle.signedPrekeyPubB64, "dev-old");
    }
    void TearDown() override { runTask(db->close()); }
    QByteArray open(const QByteArray& frame) { return runTask(mgr().decryptFromWire("dev-me", "prof-me", frame)); }
    RatchetSessionManagerV1 mgr() { return RatchetSessionManagerV1(db->sessions(), keys); }
    std::optional<SessionV1Row> row() { return runTask(db->sessions().sessionGet("dev-old")); }

    std::unique_ptr<AppDb> db;
    DeviceKeys keys = DeviceKeys::create(ctx);
    LegacySender sender;
};

TEST_F(LegacySessions, PrekeyThenSessionMessagesOpenInOrder)
{
    EXPECT_EQ(open(sender.prekeyFrame("zero")), "zero");
    const QByteArray one = sender.sessionFrame("one");
    const QByteArray two = sender.sessionFrame("two");
    // Out of order fails and stores nothing; in order both open.
    EXPECT_THROW(open(two), crypto::AuthenticationError);
    EXPECT_EQ(row()->recvCount, 1);
    EXPECT_EQ(open(one), "one");
    EXPECT_EQ(open(two), "two");
    EXPECT_EQ(row()->recvCount, 3);
    EXPECT_EQ(open(sender.sessionFrame("")), "");
}

TEST_F(LegacySessions, PrekeyFrameNeverReplacesAnExistingSession)
{
    EXPECT_EQ(open(sender.prekeyFrame("zero")), "zero");
    const auto before = row();
    // Someone else's fresh handshake in the same sender's name.
    LegacySender intruder;
    const auto bundle = runTask(keys.createOrLoadAndAllocateOtk(0, "dev-me", "prof-me"));
    intruder.init = PrekeyHandshakeV1().initiatorCreate(
        "dev-me", std::nullopt, std::nullopt, bundle.signedPrekeyId, bundle.signedPrekeyPubB64, "dev-old");
    EXPECT_THROW(open(intruder.prekeyFrame("take over")), crypto::StateError);
    const auto after = row();
    EXPECT_EQ(after->rootKeyB64, before->rootKeyB64);
    EXPECT_EQ(after->recvChainKeyB64, before->recvChainKeyB64);
    EXPECT_EQ(open(sender.sessionFrame("still mine")), "still mine");
}

TEST_F(LegacySessions, FailuresNameTheirCause)
{
    auto message = [&](const QByteArray& frame) {
        try {
            open(frame);
        } catch (const crypto::StateError& e) {
            return e.message();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message(RatchetWireV3::encodeSession("AAAA", std::nullopt, 0, 0, "x", std::nullopt, "d")),
        "not a ratchet wire message");
    Json blank = Json::object();
    blank["sender_device_id"] = "";
    EXPECT_EQ(message(wire_detail::encodeFrame("QKS1", 0, blank, QByteArray(40, 0))), "missing sender_device_id");
    Json h = Json::object();
    h["sender_device_id"] = "dev-old";
    EXPECT_EQ(
        message(wire_detail::encodeFrame("QKS1", 0, h, QByteArray(40, 0))), "no session for sender_device_id=dev-old");
    EXPECT_EQ(open(sender.prekeyFrame("zero")), "zero");
    EXPECT_EQ(message(wire_detail::encodeFrame("QKS1", 0, h, QByteArray(39, 0))), "ciphertext too short");
}

} // namespace
} // namespace quorvell
