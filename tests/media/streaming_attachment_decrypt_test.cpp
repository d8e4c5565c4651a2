#include "media/streaming_attachment_decrypt.h"

#include "crypto/primitives.h"
#include "media/attachment_format.h"
#include "media_test_util.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

class StreamingDecryptTest : public RuntimeTest {
protected:
    QString input = dir.filePath(QStringLiteral("download.part"));
    QString output = dir.filePath(QStringLiteral("plain.bin"));
    QByteArray key = crypto::randomBytes(32);
    QByteArray prefix = crypto::randomBytes(16);

    // Appends to the growing download file as a download would.
    void append(const QByteArray& bytes)
    {
        QFile f(input);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    }

    // Streams the ciphertext in steps (announcing each), then finishes at
    // finalLength (default: all of it).
    StreamingDecryptResult stream(const QByteArray& ct, qsizetype step, std::optional<int64_t> finalLength = {},
        std::optional<int64_t> declared = {})
    {
        QFile::remove(input);
        writeFile(input, {});
        auto handle = StreamingAttachmentDecrypt::start(keyB64(key), output, input, declared.value_or(ct.size()));
        EXPECT_NE(handle, nullptr);
        for (qsizetype at = 0; at < ct.size(); at += step) {
            append(ct.mid(at, step));
            handle->notifyAvailable(std::min<qsizetype>(at + step, ct.size()));
        }
        return runTask(handle->finish(finalLength.value_or(ct.size())));
    }
};

} // namespace

TEST_F(StreamingDecryptTest, GrowingFileGivesTheWholeFileResult)
{
    const QByteArray plain = vectorPlaintext(5 * 65'536 + 123);
    const QByteArray ct = encryptV1Pure(plain, key, prefix);
    for (qsizetype step : {ct.size(), qsizetype{100'000}, qsizetype{4'099}}) {
        const auto r = stream(ct, step);
        EXPECT_TRUE(r.ok) << r.reason.value_or(QString()).toStdString();
        EXPECT_EQ(r.chunks, 6);
        EXPECT_EQ(r.bytes, plain.size());
        EXPECT_EQ(readFile(output), decryptDownloadedPure(ct, key, ct.size()));
    }
    // Header only: ok with an empty output.
    const QByteArray empty = encryptV1Pure({}, key, prefix);
    const auto r = stream(empty, 26);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.chunks, 0);
    EXPECT_TRUE(QFile::exists(output));
    EXPECT_TRUE(readFile(output).isEmpty());
}

TEST_F(StreamingDecryptTest, FailuresNameTheirReasonAndLeaveNoOutput)
{
    const QByteArray ct = encryptV1Pure(vectorPlaintext(3 * 65'536), key, prefix);
    QByteArray badMagic = ct;
    badMagic[0] = 'X';
    QByteArray version2 = ct;
    version2[5] = 2;
    QByteArray chunk0 = ct;
    chunk0[6] = chunk0[7] = chunk0[8] = chunk0[9] = 0;
    QByteArray flipped = ct;
    const qsizetype third = 26 + 2 * (20 + 65'536);
    flipped[third + 50] = static_cast<char>(flipped[third + 50] ^ 1);
    const qsizetype boundary = 26 + 20 + 65'536;
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<int64_t> finalLength;
        std::optional<int64_t> declared;
        const char* reason;
        int64_t chunks;
    };
    const std::vector<Case> cases{
        {"last record cut short", ct.left(ct.size() - 5), {}, ct.size() - 5, "trailing", 2},
        {"under a header", ct.left(20), {}, 20, "trailing", 0},
        {"final length 0", QByteArray(), 0, 1, "trailing", 0},
        {"no magic", badMagic, {}, {}, "magic", 0},
        {"version 2", version2, {}, {}, "version", 0},
        {"chunk size 0", chunk0, {}, {}, "chunk_size", 0},
        {"damaged third chunk", flipped, {}, {}, "AuthenticationError", 2},
        {"final past the file", ct, ct.size() + 10, ct.size() + 10, "short_read", 3},
        // Whole records only, so the reader alone would call it clean.
        {"cut at a record boundary", ct.left(boundary), {}, ct.size(), "size_mismatch", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = stream(c.bytes, 70'000, c.finalLength, c.declared);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, QString::fromLatin1(c.reason));
        EXPECT_EQ(r.chunks, c.chunks);
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST_F(StreamingDecryptTest, StartRefusesBadKeysAndAbortStops)
{
    EXPECT_EQ(StreamingAttachmentDecrypt::start(QStringLiteral("nope"), output, input, 100), nullptr);
    EXPECT_EQ(StreamingAttachmentDecrypt::start(keyB64(QByteArray(33, 'k')), output, input, 100), nullptr);
    EXPECT_EQ(StreamingAttachmentDecrypt::start(keyB64(key), output, input, 0), nullptr);

    const QByteArray ct = encryptV1Pure(vectorPlaintext(200'000), key, prefix);
    writeFile(input, ct.left(70'000));
    auto handle = StreamingAttachmentDecrypt::start(keyB64(key), output, input, ct.size());
    handle->notifyAvailable(70'000);
    runTask(handle->abort(*scheduler));
    const auto r = handle->result();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason, QStringLiteral("abort"));
    EXPECT_FALSE(QFile::exists(output));
    // After the result, finish answers the same stored result.
    EXPECT_EQ(runTask(handle->finish(ct.size())).reason, QStringLiteral("abort"));
}
