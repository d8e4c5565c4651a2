#include "media/attachment_format.h"

#include "crypto/primitives.h"
#include "media_test_util.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QString stateMessage(const std::function<void()>& run)
{
    try {
        run();
    } catch (const AttachmentStateError& e) {
        return e.message();
    } catch (const AttachmentAuthError&) {
        return QStringLiteral("<auth>");
    }
    return QStringLiteral("<none>");
}

void putU32(QByteArray& bytes, qsizetype at, uint32_t v)
{
    qToBigEndian<quint32>(v, bytes.data() + at);
}

struct FormatFixture {
    QJsonObject vectors = attachmentVectors();
    QByteArray key = hexField(vectors, "key_hex");
    QByteArray prefix = hexField(vectors, "nonce_prefix_hex");
    QByteArray blobNonce = hexField(vectors, "blob_nonce_hex");
};

} // namespace

TEST(AttachmentFormat, GoldenVectorsAreWrittenAndReadBack)
{
    FormatFixture fx;
    const QJsonArray list = fx.vectors.value(QStringLiteral("vectors")).toArray();
    ASSERT_GE(list.size(), 9);
    for (const auto& item : list) {
        const QJsonObject v = item.toObject();
        SCOPED_TRACE(v.value(QStringLiteral("label")).toString().toStdString());
        const QByteArray plain = vectorPlaintext(v.value(QStringLiteral("plaintext_len")).toInt());
        QByteArray ct;
        if (v.value(QStringLiteral("kind")).toString() == QStringLiteral("v0")) {
            ct = encryptV0WithNonce(plain, fx.key, fx.blobNonce);
        } else {
            ct = encryptV1Pure(
                plain, fx.key, fx.prefix, static_cast<uint32_t>(v.value(QStringLiteral("chunk_size")).toInt()));
        }
        EXPECT_EQ(ct.size(), v.value(QStringLiteral("ciphertext_len")).toInt());
        EXPECT_EQ(QCryptographicHash::hash(ct, QCryptographicHash::Sha256).toHex(),
            v.value(QStringLiteral("ciphertext_sha256")).toString().toLatin1());
        if (v.contains(QStringLiteral("ciphertext_hex"))) {
            EXPECT_EQ(ct, hexField(v, "ciphertext_hex"));
        }
        EXPECT_EQ(decryptDownloadedPure(ct, fx.key, ct.size()), plain);
    }
}

TEST(AttachmentFormat, SizesFollowTheChunking)
{
    FormatFixture fx;
    for (auto [plain, expected] : {std::pair<int64_t, int64_t>{0, 26}, {65'536, 65'582}, {65'537, 65'603}}) {
        EXPECT_EQ(v1EncryptedSize(plain), expected);
        EXPECT_EQ(encryptV1Pure(vectorPlaintext(plain), fx.key, fx.prefix).size(), expected);
    }
    EXPECT_EQ(encryptV0Pure({}, fx.key).size(), 40);
}

TEST(AttachmentFormat, DamagedCiphertextsFailWithTheirMessages)
{
    FormatFixture fx;
    const QByteArray good = encryptV1Pure(vectorPlaintext(100), fx.key, fx.prefix, 40); // records of 40, 40, 20
    const qsizetype firstRecordEnd = 26 + 20 + 40;
    auto withChunk = [&](uint32_t chunk) {
        QByteArray b = good;
        putU32(b, 6, chunk);
        return b;
    };
    QByteArray version2 = good;
    version2[5] = 2;
    QByteArray flipped = good;
    flipped[firstRecordEnd + 30] = static_cast<char>(flipped[firstRecordEnd + 30] ^ 0x01);
    // A record that claims more than the header's chunk size is refused
    // before anything is allocated for it.
    QByteArray oversized = good;
    putU32(oversized, 26, 41);
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<int64_t> declared;
        const char* message;
    };
    const std::vector<Case> cases{
        {"cut inside a record header", good.left(firstRecordEnd + 7), firstRecordEnd + 7, "truncated attachment"},
        {"short last ciphertext", good.left(good.size() - 1), good.size() - 1, "truncated attachment"},
        {"chunk size 0", withChunk(0), good.size(), "bad chunk size"},
        {"chunk size past the cap", withChunk(4'194'305), good.size(), "bad chunk size"},
        {"version 2", version2, good.size(), "unsupported attachment version: 2"},
        {"flipped ciphertext bit", flipped, good.size(), "<auth>"},
        {"record longer than the chunk size", oversized, good.size(), "bad chunk size"},
        // Without an end marker a cut at a record boundary reads as whole;
        // the declared size is what catches it.
        {"cut at a record boundary", good.left(firstRecordEnd), good.size(), "truncated attachment"},
        {"longer than declared", good, good.size() - 1, "attachment size mismatch"},
        {"no declared size", good, std::nullopt, "attachment size not declared"},
        {"magic but under 26 bytes", good.left(25), 25, "ciphertext too short"},
        {"single blob under 40 bytes", QByteArray(39, 'x'), 39, "ciphertext too short"},
        {"single blob wrong key", encryptV0Pure("hello", crypto::randomBytes(32)), 45, "<auth>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            stateMessage([&] { decryptDownloadedPure(c.bytes, fx.key, c.declared); }), QString::fromLatin1(c.message));
    }
    // Chunk sizes anywhere in range are read, whatever the writer used.
    EXPECT_EQ(decryptDownloadedPure(withChunk(4'194'304), fx.key, good.size()), vectorPlaintext(100));
}

TEST(AttachmentFormat, ProbesAndClassification)
{
    FormatFixture fx;
    QByteArray header = encryptV1Pure({}, fx.key, fx.prefix);
    EXPECT_EQ(v1ChunkSizeOf(header), 65'536u);
    EXPECT_EQ(v1ChunkSizeOf(header.left(9)), std::nullopt);
    QByteArray big = header;
    putU32(big, 6, 5'000'000);
    EXPECT_EQ(v1ChunkSizeOf(big), 5'000'000u);
    QByteArray zero = header;
    putU32(zero, 6, 0);
    EXPECT_EQ(v1ChunkSizeOf(zero), std::nullopt);
    QByteArray v2 = header;
    v2[5] = 2;
    EXPECT_EQ(v1ChunkSizeOf(v2), std::nullopt);

    EXPECT_TRUE(isDataDecryptFailure(AttachmentAuthError()));
    EXPECT_TRUE(isDataDecryptFailure(AttachmentStateError("truncated attachment")));
    EXPECT_TRUE(isDataDecryptFailure(AttachmentStateError("unsupported attachment version: 9")));
    EXPECT_FALSE(isDataDecryptFailure(AttachmentStateError("bad file_key")));
    EXPECT_FALSE(isDataDecryptFailure(AttachmentFileError("disk")));

    for (const char* text : {"", "not base64!", "AAAA"}) {
        EXPECT_EQ(stateMessage([&] { decodeFileKey(QString::fromLatin1(text)); }), QStringLiteral("bad file_key"));
    }
    EXPECT_EQ(stateMessage([&] { decodeFileKey(keyB64(QByteArray(31, 'k'))); }), QStringLiteral("bad file_key"));
    EXPECT_EQ(stateMessage([&] { decodeFileKey(keyB64(QByteArray(33, 'k'))); }), QStringLiteral("bad file_key"));
}

TEST(AttachmentFormat, StreamDecryptorTakesAnySplit)
{
    FormatFixture fx;
    const QByteArray plain = vectorPlaintext(300);
    const QByteArray ct = encryptV1Pure(plain, fx.key, fx.prefix, 64);
    for (qsizetype step : {1, 7, 26, 84, 1000}) {
        AttachmentV1StreamDecryptor d(fx.key);
        QByteArray out;
        for (qsizetype at = 0; at < ct.size(); at += step) {
            d.add(ct.mid(at, step), [&](const QByteArray& p) { out += p; });
        }
        EXPECT_TRUE(d.cleanEnd());
        EXPECT_EQ(out, plain) << step;
        EXPECT_EQ(d.chunks(), 5);
    }
}
