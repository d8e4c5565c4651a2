#include "core/base64.h"
#include "crypto/primitives.h"
#include "transport/envelope_file.h"

#include "support/coro_test.h"

#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using OJson = nlohmann::ordered_json;

namespace {

constexpr int64_t kCreated = 1'766'000'000'123;

std::vector<OfflineEnvelope> envelopes(size_t n)
{
    std::vector<OfflineEnvelope> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back({QStringLiteral("m-%1").arg(i), QStringLiteral("dev-b"), QStringLiteral("Y2lwaGVy%1").arg(i)});
    }
    return out;
}

class EnvelopeFileTest : public ::testing::Test {
protected:
    QByteArray build(std::vector<OfflineEnvelope> list, const QString& from = QStringLiteral("dev-a"))
    {
        return runTask(EnvelopeFile::build(kCreated, key, std::move(list), from));
    }
    // The failure code of parsing, or "ok".
    std::string parseCode(const QByteArray& bytes, std::optional<QString> known = std::nullopt)
    {
        try {
            runTask(EnvelopeFile::parse(bytes, std::move(known)));
            return "ok";
        } catch (const EnvelopeFileException& e) {
            EXPECT_EQ(e.what(), "EnvelopeFileException(" + e.code().toStdString() + ")");
            return e.code().toStdString();
        }
    }
    QByteArray edit(const QByteArray& file, const std::function<void(OJson&)>& change)
    {
        OJson j = OJson::parse(file.toStdString());
        change(j);
        return QByteArray::fromStdString(j.dump());
    }
    QString pubB64() const { return QString::fromLatin1(b64Encode(key.publicKey)); }

    crypto::Ed25519KeyPair key = crypto::ed25519Generate();
};

} // namespace

TEST_F(EnvelopeFileTest, RoundTripKeepsEveryEnvelopeAndTheSender)
{
    auto list = envelopes(3);
    list[1].msgId = QStringLiteral("m\"\\\t\x01 é😀"); // escaped and multi-byte characters survive
    const QByteArray file = build(list);
    const OJson j = OJson::parse(file.toStdString());
    std::vector<std::string> keys;
    for (const auto& item : j.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string>{
            "v", "from_device_id", "from_identity_pub_b64", "created_at_ms", "envelopes", "sig_b64"}));

    const ParsedEnvelopeFile parsed = runTask(EnvelopeFile::parse(file, std::nullopt));
    EXPECT_EQ(parsed.fromDeviceId, QStringLiteral("dev-a"));
    EXPECT_EQ(parsed.envelopes, list);
    EXPECT_FALSE(parsed.senderKnown);
    // A known key with surrounding blanks still matches.
    EXPECT_TRUE(runTask(EnvelopeFile::parse(file, QStringLiteral("  ") + pubB64() + u'\n')).senderKnown);

    // The exact bytes that are signed.
    const auto one
        = std::vector<OfflineEnvelope>{{QStringLiteral("a\n\x1f"), QStringLiteral("d"), QStringLiteral("c")}};
    EXPECT_EQ(EnvelopeFile::signingBytes(QStringLiteral("dev-a"), 5, one),
        QByteArray("quorvell-envelope-file-v1\n{\"v\":1,\"from_device_id\":\"dev-a\",\"created_at_ms\":5,"
                   "\"envelopes\":[{\"msg_id\":\"a\\n\\u001f\",\"to_device_id\":\"d\",\"ciphertext_b64\":\"c\"}]}"));
}

TEST_F(EnvelopeFileTest, TamperedFilesAreRefused)
{
    const QByteArray file = build(envelopes(2));
    const std::vector<std::pair<const char*, std::function<void(OJson&)>>> tampered{
        {"ciphertext", [](OJson& j) { j["envelopes"][1]["ciphertext_b64"] = "Y2lwaGVz1"; }},
        {"device id", [](OJson& j) { j["from_device_id"] = "dev-x"; }},
        {"created", [](OJson& j) { j["created_at_ms"] = kCreated + 1; }},
        {"signature", [](OJson& j) { j["sig_b64"] = "AAAA"; }},
        {"key", [](OJson& j) { j["from_identity_pub_b64"] = "!!"; }},
    };
    for (const auto& [what, change] : tampered) {
        EXPECT_EQ(parseCode(edit(file, change)), "bad_signature") << what;
    }
    // Reordered keys, padding blanks and extra keys do not touch what is signed.
    const QByteArray reordered = edit(file, [](OJson& j) {
        OJson r{{"sig_b64", j["sig_b64"]}, {"envelopes", OJson::array()}, {"extra", true}};
        for (const auto& e : j["envelopes"]) {
            r["envelopes"].push_back({{"ciphertext_b64", e["ciphertext_b64"]}, {"to_device_id", e["to_device_id"]},
                {"msg_id", e["msg_id"]}});
        }
        r["created_at_ms"] = j["created_at_ms"];
        r["from_identity_pub_b64"] = j["from_identity_pub_b64"];
        r["from_device_id"] = " " + j["from_device_id"].get<std::string>() + " ";
        r["v"] = 1.0;
        j = r;
    });
    EXPECT_EQ(parseCode(reordered), "ok");
    // A different known key is refused before the signature is looked at.
    const QByteArray forged = edit(file, [](OJson& j) { j["sig_b64"] = "AAAA"; });
    const QString other = QString::fromLatin1(b64Encode(crypto::ed25519Generate().publicKey));
    EXPECT_EQ(parseCode(forged, other), "sender_key_mismatch");
}

TEST_F(EnvelopeFileTest, ChecksComeInTheirOrder)
{
    const QByteArray good = build(envelopes(1));
    const QString id128(128, u'i');
    const std::vector<std::pair<QByteArray, std::string>> cases{
        {QByteArray("{\"v\":1,") + QByteArray(EnvelopeFile::kMaxFileBytes, ' '), "too_large"},
        {"not json", "not_json"},
        {"{\"v\":1,\"x\":\"\xff\"}", "not_json"},
        {"{\"v\":1,\"x\":" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + "}", "not_json"},
        {"[1]", "bad_format"},
        {edit(good, [](OJson& j) { j["v"] = 2; }), "bad_format"},
        {edit(good, [](OJson& j) { j.erase("v"); }), "bad_format"},
        {edit(good, [](OJson& j) { j["from_device_id"] = "   "; }), "bad_format"},
        {edit(good, [](OJson& j) { j["sig_b64"] = nullptr; }), "bad_format"},
        {edit(good, [](OJson& j) { j["envelopes"] = OJson::object(); }), "bad_format"},
        {edit(good, [](OJson& j) { j["envelopes"] = OJson::array(); }), "bad_signature"},
        {edit(good, [](OJson& j) { j["envelopes"][0]["msg_id"] = std::string(129, 'i'); }), "bad_envelope"},
        {edit(good, [](OJson& j) { j["envelopes"][0]["to_device_id"] = nullptr; }), "bad_envelope"},
        {edit(good, [](OJson& j) { j["envelopes"].push_back(7); }), "bad_envelope"},
    };
    for (const auto& [bytes, code] : cases) {
        EXPECT_EQ(parseCode(bytes), code) << bytes.left(80).toStdString();
    }

    // A value of another JSON type is no coded failure: the file cannot be read.
    EXPECT_THROW(
        runTask(EnvelopeFile::parse(edit(good, [](OJson& j) { j["created_at_ms"] = "5"; }))), std::invalid_argument);
    EXPECT_THROW(runTask(EnvelopeFile::parse(edit(good, [](OJson& j) { j["envelopes"][0]["msg_id"] = 5; }))),
        std::invalid_argument);

    // A msg id padded to 130 characters whose trimmed value has 128 is kept, trimmed.
    auto padded = envelopes(1);
    padded[0].msgId = id128;
    const QByteArray withPadding
        = edit(build(padded), [&](OJson& j) { j["envelopes"][0]["msg_id"] = " " + id128.toStdString() + " "; });
    EXPECT_EQ(runTask(EnvelopeFile::parse(withPadding)).envelopes[0].msgId, id128);
}

TEST_F(EnvelopeFileTest, SizeAndCountLimits)
{
    const QByteArray full = build(envelopes(500));
    EXPECT_EQ(runTask(EnvelopeFile::parse(full)).envelopes.size(), 500u);
    EXPECT_EQ(parseCode(edit(full, [](OJson& j) { j["envelopes"].push_back(j["envelopes"][0]); })), "too_many");
    EXPECT_THROW(build(envelopes(501)), std::invalid_argument);
    EXPECT_THROW(build({}), std::invalid_argument);

    // Exactly 8,388,608 bytes are read (blanks after the object); one more is too large.
    QByteArray padded = full;
    padded.append(QByteArray(EnvelopeFile::kMaxFileBytes - full.size(), ' '));
    EXPECT_EQ(parseCode(padded), "ok");
    padded.append(' ');
    EXPECT_EQ(parseCode(padded), "too_large");
}

TEST(EnvelopeFileName, NamesTheUtcDay)
{
    const QDateTime justAfterMidnightEast(QDate(2026, 3, 1), QTime(0, 30), QTimeZone(3600 * 5));
    EXPECT_EQ(EnvelopeFile::suggestedFileName(justAfterMidnightEast), QStringLiteral("messages-20260228.quorvell"));
    EXPECT_EQ(EnvelopeFile::suggestedFileName(QDateTime(QDate(987, 1, 2), QTime(12, 0), Qt::UTC)),
        QStringLiteral("messages-9870102.quorvell"));
}
