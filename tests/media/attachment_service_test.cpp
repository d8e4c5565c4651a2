#include "media/attachment_service.h"

#include "media_test_util.h"
#include "models/attachment_failure.h"
#include "security/device_keys.h"

#include "support/fakes/fake_blob_server.h"
#include "support/test_runtime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

const QString kAttDevice = QStringLiteral("dev-att");
const QString kAttProfile = QStringLiteral("prof-att");

class AttachmentServiceTest : public RuntimeTest {
protected:
    AttachmentServiceTest()
    {
        auto pair = runTask(keys.loadIdentityKeyPair(kAttDevice, kAttProfile));
        fake.addDevice(kAttDevice.toStdString(), pair.publicKey);
        blob = std::make_unique<BlobClient>(
            ctx, QUrl(QString::fromStdString(fake.baseUrl() + "/base/")), kAttDevice, keys, kAttProfile);
        service = std::make_unique<AttachmentService>(ctx, blob.get());
        tmp = dir.filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
    }

    // Runs a task over the loopback network; short scheduler waits (retry
    // back-offs) are let run out at once.
    template <class T> T net(QCoro::Task<T> task)
    {
        auto started = startTask(std::move(task));
        QElapsedTimer real;
        real.start();
        while (!started.done()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            const auto due = scheduler->nextDueMs();
            if (due && *due - nowMs() <= 15'000) {
                advanceMs(std::max<int64_t>(0, *due - nowMs()));
            }
            if (real.elapsed() > scaledWaitMs(20'000)) {
                throw TaskTimedOut();
            }
        }
        return started.take();
    }

    QStringList tempFiles() const { return QDir(tmp).entryList(QDir::Files); }
    QString uploadLine() const
    {
        for (const QString& line : logLines) {
            if (line.contains(QStringLiteral("attachments.upload_result"))) {
                return line;
            }
        }
        return {};
    }

    DeviceKeys keys = DeviceKeys::create(ctx);
    FakeBlobServer fake;
    std::unique_ptr<BlobClient> blob;
    std::unique_ptr<AttachmentService> service;
    QString tmp;
};

} // namespace

TEST_F(AttachmentServiceTest, FileRoundTripThroughTheWorkerAndTheFileReader)
{
    const QByteArray plain = vectorPlaintext(200'000);
    const QString src = dir.filePath(QStringLiteral("src.bin"));
    writeFile(src, plain);
    const auto bundle = runTask(service->encryptFileForUpload(src, tmp));
    EXPECT_TRUE(QFileInfo(bundle.file).fileName().startsWith(QStringLiteral("quorvell_att_")));
    EXPECT_EQ(bundle.sizeBytes, v1EncryptedSize(plain.size()));
    const QByteArray ct = readFile(bundle.file);
    EXPECT_EQ(
        QString::fromLatin1(b64Encode(QCryptographicHash::hash(ct, QCryptographicHash::Sha256))), bundle.sha256B64);

    const QString dest = dir.filePath(QStringLiteral("out/deep/plain.bin"));
    runTask(service->decryptDownloadedFileToFile(bundle.file, bundle.fileKeyB64, dest, bundle.sizeBytes));
    EXPECT_EQ(readFile(dest), plain);
    EXPECT_EQ(runTask(service->decryptDownloaded(ct, bundle.fileKeyB64, ct.size())), plain);

    // The single-blob form read from a file goes through the whole-file path.
    const auto small = runTask(service->encryptForUpload(QByteArray("tiny")));
    writeFile(dir.filePath(QStringLiteral("v0.bin")), small.ciphertext);
    runTask(service->decryptDownloadedFileToFile(
        dir.filePath(QStringLiteral("v0.bin")), small.fileKeyB64, dest, small.ciphertext.size()));
    EXPECT_EQ(readFile(dest), QByteArray("tiny"));
}

TEST_F(AttachmentServiceTest, DamagedChunkLeavesNoDestinationAndReportsProgress)
{
    const QString src = dir.filePath(QStringLiteral("src.bin"));
    writeFile(src, vectorPlaintext(3 * 65'536 + 10));
    const auto bundle = runTask(service->encryptFileForUpload(src, tmp));
    QByteArray ct = readFile(bundle.file);
    const qsizetype thirdRecord = 26 + 2 * (20 + 65'536);
    ct[thirdRecord + 100] = static_cast<char>(ct[thirdRecord + 100] ^ 0x40);
    writeFile(bundle.file, ct);

    const QString dest = dir.filePath(QStringLiteral("plain.bin"));
    EXPECT_THROW(runTask(service->decryptDownloadedFileToFile(bundle.file, bundle.fileKeyB64, dest, ct.size())),
        AttachmentAuthError);
    EXPECT_FALSE(QFile::exists(dest));
    EXPECT_EQ(countLog(QStringLiteral("attachment.decrypt_failed reason=AuthenticationError chunks_ok=2 "
                                      "bytes_written=131072")),
        1);

    // A download cut at a record boundary decrypts cleanly record by record:
    // the declared size refuses it before anything is written.
    writeFile(bundle.file, ct.left(26 + 2 * (20 + 65'536)));
    EXPECT_THROW(runTask(service->decryptDownloadedFileToFile(bundle.file, bundle.fileKeyB64, dest, ct.size())),
        AttachmentStateError);
    EXPECT_FALSE(QFile::exists(dest));
    // A bad key fails before any file is opened.
    EXPECT_THROW(runTask(service->decryptDownloadedFileToFile(
                     dir.filePath(QStringLiteral("absent")), keyB64(QByteArray(31, 'k')), dest, 1)),
        AttachmentStateError);
}

TEST_F(AttachmentServiceTest, WorkerFallbackRunsInlineButNeverRetriesBadData)
{
    service->setWorkerUnavailableForTest(true);
    const QByteArray plain = vectorPlaintext(300'000);
    const auto bundle = runTask(service->encryptForUpload(plain));
    EXPECT_EQ(countLog(QStringLiteral("attachments.crypto_isolate_fallback bytes=300000")), 1);
    EXPECT_EQ(runTask(service->decryptDownloaded(bundle.ciphertext, bundle.fileKeyB64, std::nullopt)), plain);
    EXPECT_EQ(countLog(QStringLiteral("attachments.crypto_isolate_fallback")), 2);

    service->setWorkerUnavailableForTest(false);
    QByteArray damaged = bundle.ciphertext;
    damaged[1000] = static_cast<char>(damaged[1000] ^ 1);
    EXPECT_THROW(runTask(service->decryptDownloaded(damaged, bundle.fileKeyB64, std::nullopt)), AttachmentAuthError);
    EXPECT_EQ(countLog(QStringLiteral("attachments.crypto_isolate_fallback")), 2);

    // Small jobs never leave the calling thread, so never fall back.
    runTask(service->encryptForUpload(vectorPlaintext(262'143)));
    EXPECT_EQ(countLog(QStringLiteral("attachments.crypto_isolate_fallback")), 2);
}

TEST_F(AttachmentServiceTest, UploadsPlainResumableAndFallback)
{
    const QByteArray plain = vectorPlaintext(70'000);
    const auto mem = net(service->encryptAndUpload(plain, QStringLiteral("image/png"), 604'800));
    EXPECT_EQ(mem.mime, QStringLiteral("image/png"));
    EXPECT_EQ(b64Decode(mem.blobAccessTokenB64)->size(), 32);
    const auto stored = fake.blob(mem.blobId.toStdString());
    ASSERT_TRUE(stored);
    EXPECT_EQ(mem.sizeBytes, static_cast<int64_t>(stored->size()));
    EXPECT_EQ(
        runTask(service->decryptDownloaded(QByteArray::fromStdString(*stored), mem.fileKeyB64, std::nullopt)), plain);
    EXPECT_TRUE(uploadLine().contains(QStringLiteral("mode=plain_mem why=flag_off ok=true size=<1M")));
    EXPECT_TRUE(fake.refusals().empty());

    const QString src = dir.filePath(QStringLiteral("src.bin"));
    writeFile(src, plain);
    logLines.clear();
    const auto viaSession
        = net(service->encryptFileAndUpload(src, nullptr, QStringLiteral("video/mp4"), nullptr, true, tmp, 604'800));
    EXPECT_EQ(fake.sessionsOpened(), 1u);
    EXPECT_TRUE(uploadLine().contains(QStringLiteral("mode=session ok=true")));
    EXPECT_TRUE(tempFiles().isEmpty());
    const auto file = QByteArray::fromStdString(*fake.blob(viaSession.blobId.toStdString()));
    EXPECT_EQ(runTask(service->decryptDownloaded(file, viaSession.fileKeyB64, viaSession.sizeBytes)), plain);

    fake.sessionsSupported = false;
    logLines.clear();
    const auto fallback
        = net(service->encryptFileAndUpload(src, nullptr, QStringLiteral("video/mp4"), nullptr, true, tmp, 604'800));
    EXPECT_TRUE(fake.blob(fallback.blobId.toStdString()).has_value());
    EXPECT_TRUE(uploadLine().contains(QStringLiteral("mode=plain_file why=relay_unsupported ok=true")));
    EXPECT_TRUE(tempFiles().isEmpty());

    // Two uploads of the same bytes share nothing.
    EXPECT_NE(viaSession.fileKeyB64, fallback.fileKeyB64);
    EXPECT_NE(viaSession.blobAccessTokenB64, fallback.blobAccessTokenB64);
}

TEST_F(AttachmentServiceTest, FailedUploadLogsAndDeletesTheEncryptedFile)
{
    const QString src = dir.filePath(QStringLiteral("src.bin"));
    writeFile(src, vectorPlaintext(300'000));
    auto cancel = std::make_shared<BlobUploadCancelToken>();
    cancel->cancelled = true;
    EXPECT_THROW(net(service->encryptFileAndUpload(
                     src, cancel, QStringLiteral("application/octet-stream"), nullptr, false, tmp, 604'800)),
        AttachmentFailure);
    EXPECT_TRUE(tempFiles().isEmpty());
    EXPECT_TRUE(uploadLine().contains(QStringLiteral("mode=plain_file why=flag_off ok=false")));

    fake.scriptPuts({FakeBlobServer::PutFault::status413, FakeBlobServer::PutFault::status413,
        FakeBlobServer::PutFault::status413});
    logLines.clear();
    EXPECT_ANY_THROW(net(service->encryptFileAndUpload(
        src, nullptr, QStringLiteral("application/octet-stream"), nullptr, true, tmp, 604'800)));
    EXPECT_TRUE(tempFiles().isEmpty());
    const QString line = uploadLine();
    EXPECT_TRUE(line.contains(QStringLiteral("mode=session ok=false"))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("why=")));
}

TEST(AttachmentUploadLog, SizeBucketsAndJoin)
{
    const std::vector<std::pair<int64_t, const char*>> buckets{{0, "<1M"}, {1'048'575, "<1M"}, {1'048'576, "1-8M"},
        {8'388'607, "1-8M"}, {8'388'608, "8-24M"}, {25'165'824, "24-100M"}, {104'857'599, "24-100M"},
        {104'857'600, ">100M"}};
    for (auto [bytes, bucket] : buckets) {
        EXPECT_EQ(AttachmentService::sizeBucket(bytes), QString::fromLatin1(bucket)) << bytes;
    }
    EXPECT_EQ(AttachmentService::pJoin(QStringLiteral("/a/"), QStringLiteral("b")), QStringLiteral("/a/b"));
    EXPECT_EQ(AttachmentService::pJoin(QStringLiteral("/a"), QStringLiteral("b")), QStringLiteral("/a/b"));
    EXPECT_EQ(AttachmentService::randTag().size(), 8);
}
