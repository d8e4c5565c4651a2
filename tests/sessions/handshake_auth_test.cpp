#include "sessions/handshake_auth.h"

#include "core/base64.h"
#include "crypto/primitives.h"
#include "ratchet/handshake_signature.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

enum class Sig { none, valid, otherCandidate, wrongKey };

struct Row {
    const char* name;
    QStringList known; // "K" is the signer's key, "K2" another
    const char* capable;
    bool requireAll;
    bool enforceOff;
    Sig sig;
    const char* outcome;
    bool rejected;
};

TEST(HandshakeAuthVerdict, DecisionTable)
{
    const auto signer = crypto::ed25519Generate();
    const auto other = crypto::ed25519Generate();
    const QString k = QString::fromLatin1(b64Encode(signer.publicKey));
    const QString k2 = QString::fromLatin1(b64Encode(other.publicKey));
    const auto spk = crypto::x25519Generate();
    const auto otherSpk = crypto::x25519Generate();
    const auto eph = crypto::x25519Generate();
    PrekeyHeaderV1 header{"dev-a", QString::fromLatin1(b64Encode(eph.publicKey)), 3, 7};
    auto signFor = [&](const crypto::Ed25519KeyPair& key, const QByteArray& spkPub) {
        return HandshakeSignature::sign(
            key, HandshakeSignature::message(7, "dev-b", spkPub, "dev-a", eph.publicKey, 3));
    };

    const std::vector<Row> rows = {
        {"no key, unsigned", {}, "", false, false, Sig::none, "unknown_unsigned", false},
        {"no key, signed", {}, "", false, false, Sig::valid, "unknown_signed", false},
        {"two keys", {"K", "K2"}, "", false, false, Sig::valid, "key_conflict", false},
        {"two keys, require all", {"K", "K2"}, "", true, false, Sig::none, "key_conflict", false},
        {"one key, good signature", {"K"}, "", false, false, Sig::valid, "ok", false},
        {"one key, forged signature", {"K"}, "", false, false, Sig::wrongKey, "bad", true},
        {"one key, forged, switch off", {"K"}, "", false, true, Sig::wrongKey, "bad_switch_off", false},
        {"one key, unsigned", {"K"}, "", false, false, Sig::none, "missing", false},
        {"capable, unsigned", {"K"}, "K", false, false, Sig::none, "missing", true},
        {"capable, unsigned, switch off", {"K"}, "K", false, true, Sig::none, "missing_switch_off", false},
        {"require all, unsigned", {"K"}, "", true, false, Sig::none, "missing", true},
        {"capable among two, unsigned", {"K", "K2"}, "K", false, false, Sig::none, "missing", true},
        {"capable among two, signed", {"K", "K2"}, "K", false, false, Sig::valid, "ok", false},
        {"capable, other candidate", {"K"}, "K", false, false, Sig::otherCandidate, "bad", true},
        {"stale capable key", {"K2"}, "K", false, false, Sig::none, "missing", false},
        {"stale capable key, two known", {"K", "K2"}, "K3", false, false, Sig::none, "key_conflict", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HandshakeAuthVerdict::Facts facts;
        for (const auto& name : row.known) {
            facts.knownKeys << (name == "K" ? k : k2);
        }
        facts.storedCapableKey = QString::fromLatin1(row.capable) == "K" ? k : QString::fromLatin1(row.capable);
        facts.requireAllOn = row.requireAll;
        facts.enforceDisabledOn = row.enforceOff;
        std::optional<QString> sig;
        switch (row.sig) {
        case Sig::none:
            break;
        case Sig::valid:
            sig = signFor(signer, spk.publicKey);
            break;
        case Sig::otherCandidate:
            sig = signFor(signer, otherSpk.publicKey);
            break;
        case Sig::wrongKey:
            sig = signFor(other, spk.publicKey);
            break;
        }
        auto verdict = HandshakeAuthVerdict::build("dev-a", sig, facts);
        verdict.decide(header, "dev-b", spk.publicKey);
        EXPECT_TRUE(verdict.decided);
        EXPECT_EQ(verdict.outcome.toStdString(), row.outcome);
        EXPECT_EQ(verdict.rejected, row.rejected);
        EXPECT_EQ(verdict.signerToRemember.has_value(), std::string(row.outcome) == "ok");
    }
}

TEST(HandshakeAuthVerdict, UndecodableEphemeralKeyIsAnEvaluationErrorNotARejection)
{
    const auto signer = crypto::ed25519Generate();
    HandshakeAuthVerdict::Facts facts;
    facts.knownKeys << QString::fromLatin1(b64Encode(signer.publicKey));
    facts.storedCapableKey = facts.knownKeys.front();
    auto verdict = HandshakeAuthVerdict::build("dev-a", QStringLiteral("c2ln"), facts);
    verdict.decide(PrekeyHeaderV1{"dev-a", "!!not base64!!", 1, std::nullopt}, "dev-b", QByteArray(32, 'k'));
    EXPECT_EQ(verdict.outcome, "eval_error");
    EXPECT_FALSE(verdict.rejected);
}

} // namespace
} // namespace quorvell
