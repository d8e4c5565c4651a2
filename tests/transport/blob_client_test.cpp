#include "core/base64.h"
#include "crypto/primitives.h"
#include "models/attachment_failure.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "transport/blob_client.h"
#include "transport/resilient_http_client.h"

#include "support/fakes/fake_blob_server.h"
#include "support/test_runtime.h"

#include <QFile>

#include <gtest/gtest.h>

#include <random>

using namespace quorvell;
using namespace quorvell::test;
using Put = FakeBlobServer::PutFault;
using Get = FakeBlobServer::GetFault;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

const QString kBlobDevice = QStringLiteral("dev-1");
const QString kBlobProfile = QStringLiteral("prof-1");
const QString kToken = QStringLiteral("dG9rZW4tb2YtdGhpcy1ibG9i"); // "token-of-this-blob"

QByteArray randomBytes(int64_t n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xff);
    }
    return out;
}

class BlobClientTest : public RuntimeTest {
protected:
    BlobClientTest()
    {
        auto pair = runTask(keys.loadIdentityKeyPair(kBlobDevice, kBlobProfile));
        fake.addDevice(kBlobDevice.toStdString(), pair.publicKey);
        client = makeClient(kBlobDevice, kBlobProfile);
    }

    std::unique_ptr<BlobClient> makeClient(const QString& device, const QString& profile)
    {
        return std::make_unique<BlobClient>(
            ctx, QUrl(QString::fromStdString(fake.baseUrl() + "/ignored/base/")), device, keys, profile);
    }

    // Runs a task over the real network while virtual time stands still,
    // except that a pending wait of at most 15 s (a retry back-off; every
    // request limit is longer) is let run out at once.
    template <class T> T net(QCoro::Task<T> task, int realBoundMs = 20000)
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
            if (real.elapsed() > scaledWaitMs(realBoundMs)) {
                throw TaskTimedOut();
            }
        }
        return started.take();
    }

    QCoro::Task<BlobUploadResult> resumable(const QByteArray& data, std::vector<int64_t>* progress = nullptr,
        std::vector<int64_t>* asked = nullptr, BlobClient::CancelToken cancel = nullptr)
    {
        auto read = [data, asked](int64_t offset, int64_t length) -> QCoro::Task<QByteArray> {
            if (asked) {
                asked->push_back(length);
            }
            co_return data.mid(offset, length);
        };
        auto onProgress = [progress](int64_t sent, int64_t) {
            if (progress) {
                progress->push_back(sent);
            }
        };
        return client->uploadCiphertextResumable(
            kToken, AuthSigner::sha256B64(data), cancel, data.size(), onProgress, read, 3600);
    }

    template <class E, class T> std::string failure(QCoro::Task<T> task)
    {
        try {
            net(std::move(task));
        } catch (const E& e) {
            return e.what();
        }
        return "no failure";
    }

    FakeBlobServer fake;
    DeviceKeys keys = DeviceKeys::create(ctx);
    std::unique_ptr<BlobClient> client;
};

bool lastProgressIsMonotone(const std::vector<int64_t>& progress)
{
    return std::is_sorted(progress.begin(), progress.end())
        && std::adjacent_find(progress.begin(), progress.end()) == progress.end();
}

} // namespace

TEST(BlobClientRules, UploadTimeoutGrowsWithSizeWithinBounds)
{
    const std::vector<std::pair<int64_t, int64_t>> cases{
        {0, 90'000}, {20'480'000, 90'000}, {25'600'000, 110'000}, {25'600'001, 111'000}, {1'000'000'000, 600'000}};
    for (const auto& [bytes, ms] : cases) {
        EXPECT_EQ(BlobClient::uploadTimeoutFor(bytes), ms) << bytes;
    }
    EXPECT_EQ(
        BlobClient::_blobAccessTokenHashB64(QStringLiteral("AAEC")), AuthSigner::sha256B64(QByteArray("\0\1\2", 3)));
    for (const char* bad : {"", "!!!", "A"}) {
        EXPECT_THROW(BlobClient::_blobAccessTokenHashB64(QString::fromLatin1(bad)), BlobError) << bad;
    }
}

TEST_F(BlobClientTest, SignedUploadAndDownloadRoundTrip)
{
    const QByteArray data = randomBytes(200'000);
    const BlobUploadResult up = net(client->uploadCiphertext(data, kToken, 3600));
    EXPECT_EQ(up.sizeBytes, data.size());
    EXPECT_EQ(up.expiresAtMs, 1'900'000'003'600);
    EXPECT_EQ(fake.blob(up.blobId.toStdString()), data.toStdString());

    // The path of the base URL is replaced; the request is signed and names its hashes.
    const auto sent = fake.http().requests().back();
    EXPECT_EQ(sent.target, "/v1/blob/upload?ttl_seconds=3600");
    EXPECT_EQ(sent.header("x-quorvell-device-id"), "dev-1");
    EXPECT_EQ(sent.header("x-quorvell-body-sha256-b64"), AuthSigner::sha256B64(data).toStdString());

    EXPECT_EQ(net(client->downloadCiphertext(up.blobId, QStringLiteral("  ") + kToken + u' ')), data);
    EXPECT_EQ(fake.http().requests().back().header("x-quorvell-blob-access-token-b64"), kToken.toStdString());
    EXPECT_TRUE(fake.refusals().empty());

    // A wrong token is refused by the server; the failure names the status.
    EXPECT_EQ(failure<BlobError>(client->downloadCiphertext(up.blobId, QStringLiteral("d3Jvbmc="))),
        "blob download failed: 403");
    EXPECT_EQ(failure<BlobError>(client->uploadCiphertext(data, QStringLiteral("***"), 60)), "bad blob access token");
}

TEST_F(BlobClientTest, ClientWithoutProfileSendsNoSignature)
{
    auto unsignedClient = makeClient(kBlobDevice, QString());
    const QByteArray data = randomBytes(1000);
    const BlobUploadResult up = net(unsignedClient->uploadCiphertext(data, kToken, 60));
    EXPECT_EQ(net(unsignedClient->downloadCiphertext(up.blobId, kToken)), data);
    for (const auto& req : fake.http().requests()) {
        for (const char* h :
            {"x-quorvell-device-id", "x-quorvell-ts-ms", "x-quorvell-nonce-b64", "x-quorvell-signature-b64"}) {
            EXPECT_FALSE(req.hasHeader(h)) << req.target << " " << h;
        }
    }
    // Without a token the download sends none (and this server refuses it).
    EXPECT_EQ(
        failure<BlobError>(unsignedClient->downloadCiphertext(up.blobId, std::nullopt)), "blob download failed: 403");
    EXPECT_FALSE(fake.http().requests().back().hasHeader("x-quorvell-blob-access-token-b64"));
}

TEST_F(BlobClientTest, FailuresNameStatusAndBody)
{
    // A device the server knows under another key: every signed request is refused.
    fake.addDevice("dev-2", crypto::ed25519Generate().publicKey);
    auto other = makeClient(QStringLiteral("dev-2"), kBlobProfile);
    EXPECT_EQ(failure<BlobError>(other->uploadCiphertext("x", kToken, 60)), "blob upload failed: 401 bad_signature");

    // Ids go in the path as one segment; control characters and dots are refused.
    EXPECT_EQ(
        failure<BlobError>(client->downloadCiphertext(QStringLiteral("a/b?c"), kToken)), "blob download failed: 404");
    EXPECT_EQ(fake.http().requests().back().target, "/v1/blob/a%2Fb%3Fc");
    for (const QString& bad : {QStringLiteral("a\nb"), QStringLiteral(".."), QString()}) {
        EXPECT_THROW(net(client->downloadCiphertext(bad, kToken)), std::invalid_argument);
    }
}

TEST_F(BlobClientTest, FileUploadStreamsWithProgressAndCancels)
{
    const QByteArray data = randomBytes(300'000);
    const QString path = dir.filePath(QStringLiteral("cipher.bin"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();

    std::vector<int64_t> progress;
    auto onProgress = [&progress](int64_t sent, int64_t total) {
        EXPECT_EQ(total, 300'000);
        progress.push_back(sent);
    };
    const auto up
        = net(client->uploadCiphertextFile(path, kToken, AuthSigner::sha256B64(data), nullptr, onProgress, 600));
    EXPECT_EQ(fake.blob(up.blobId.toStdString()), data.toStdString());
    EXPECT_EQ(progress, (std::vector<int64_t>{65'536, 131'072, 196'608, 262'144, 300'000}));

    // Cancelled after the second piece: the third is never sent.
    auto cancel = std::make_shared<BlobUploadCancelToken>();
    int pieces = 0;
    auto cancelling = [&](int64_t, int64_t) {
        if (++pieces == 2) {
            cancel->cancelled = true;
        }
    };
    try {
        net(client->uploadCiphertextFile(path, kToken, AuthSigner::sha256B64(data), cancel, cancelling, 600));
        ADD_FAILURE();
    } catch (const AttachmentFailure& e) {
        EXPECT_EQ(e.code(), AttachmentFailureCode::uploadCanceled);
        EXPECT_STREQ(e.what(), "Upload canceled.");
    }
    EXPECT_EQ(pieces, 2);
}

TEST_F(BlobClientTest, ResumableUploadOfOneMegabyteResumesAfterAnInterruption)
{
    const QByteArray data = randomBytes(1'000'000);
    // The second chunk's connection drops after the server kept half of it.
    fake.scriptPuts({Put::none, Put::acceptHalfThenClose});
    std::vector<int64_t> progress;
    std::vector<int64_t> asked;
    const auto up = net(resumable(data, &progress, &asked));
    EXPECT_EQ(fake.blob(up.blobId.toStdString()), data.toStdString());
    EXPECT_EQ(up.sizeBytes, 1'000'000);
    EXPECT_TRUE(fake.refusals().empty());

    // Two chunks of 524,288 and 475,712 bytes; after the drop the status probe
    // moves the offset to what the server holds, and only the rest is sent.
    const auto chunks = fake.chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].offset, 0);
    EXPECT_EQ(chunks[0].length, 524'288u);
    EXPECT_EQ(chunks[1].offset, 524'288);
    EXPECT_EQ(chunks[1].length, 475'712u);
    EXPECT_EQ(chunks[2].offset, 524'288 + 237'856);
    EXPECT_EQ(chunks[2].length, 237'856u);
    EXPECT_EQ(asked, (std::vector<int64_t>{524'288, 475'712, 237'856}));
    EXPECT_EQ(lastProgressIsMonotone(progress), true);
    EXPECT_EQ(progress.back(), 1'000'000);
    EXPECT_EQ(fake.sessionsOpened(), 1u);
}

TEST_F(BlobClientTest, ResumableChunkSizing)
{
    // A server limit below 512 KiB still gets 512 KiB chunks.
    fake.maxChunkBytes = 100'000;
    net(resumable(randomBytes(1'100'000)));
    auto chunks = fake.chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].length, 524'288u);
    EXPECT_EQ(chunks[2].length, 1'100'000u - 2 * 524'288u);
}

TEST_F(BlobClientTest, ResumableAnswersDecideBetweenRetryRestartAndFailure)
{
    const QByteArray data = randomBytes(1'000'000);

    // 409 naming another offset moves there without a wait; 503 and a 409
    // without an offset wait and probe.
    fake.scriptPuts({Put::status503, Put::conflictNoOffset});
    const int64_t start = nowMs();
    net(resumable(data));
    EXPECT_EQ(nowMs() - start, 1000 + 2000);

    // A 413 ends the upload at once with status and body.
    fake.scriptPuts({Put::status413});
    EXPECT_EQ(failure<BlobError>(resumable(data)), "blob upload failed: 413 chunk too large");

    // The session disappearing once restarts with a new session and progress from 0.
    const size_t opened = fake.sessionsOpened();
    fake.scriptPuts({Put::none, Put::sessionGone});
    std::vector<int64_t> progress;
    const auto up = net(resumable(data, &progress));
    EXPECT_EQ(fake.blob(up.blobId.toStdString()), data.toStdString());
    EXPECT_EQ(fake.sessionsOpened(), opened + 2);
    EXPECT_EQ(progress.front(), 65'536);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 65'536), 2) << "reported again from 0";

    // Twice: the upload fails.
    fake.scriptPuts({Put::sessionGone, Put::sessionGone});
    EXPECT_EQ(failure<BlobError>(resumable(data)), "blob upload failed: 404 upload session gone");

    fake.sessionsSupported = false;
    EXPECT_THROW(net(resumable(data)), BlobResumableUnsupported);
}

TEST_F(BlobClientTest, ResumableUploadCancelsBetweenPieces)
{
    const QByteArray data = randomBytes(1'000'000);
    auto cancel = std::make_shared<BlobUploadCancelToken>();
    auto read
        = [data](int64_t offset, int64_t length) -> QCoro::Task<QByteArray> { co_return data.mid(offset, length); };
    int64_t last = 0;
    auto onProgress = [&](int64_t sent, int64_t) {
        last = sent;
        if (sent >= 3 * 65'536) {
            cancel->cancelled = true;
        }
    };
    try {
        net(client->uploadCiphertextResumable(
            kToken, AuthSigner::sha256B64(data), cancel, data.size(), onProgress, read, 3600));
        ADD_FAILURE();
    } catch (const AttachmentFailure& e) {
        EXPECT_EQ(e.code(), AttachmentFailureCode::uploadCanceled);
    }
    // The fourth piece was never handed out, and the first chunk never completed.
    EXPECT_EQ(last, 3 * 65'536);
    EXPECT_TRUE(fake.chunks().empty());
}

TEST_F(BlobClientTest, ResumableGivesUpAtTheDeadline)
{
    const QByteArray data = randomBytes(600'000);
    fake.scriptPuts(std::vector<Put>(100, Put::status503));
    const int64_t start = nowMs();
    EXPECT_EQ(failure<BlobError>(resumable(data)), "blob upload retryable: 503");
    // Waits of 1, 2, 4, 8, then 15 s: failures at 0, 1, 3, 7, 15, 30, ...,
    // 180 s; the one at 195 s is the first past the deadline and ends it.
    EXPECT_EQ(nowMs() - start, 195'000);
    EXPECT_EQ(fake.chunks().size(), 17u);
}

// A server that keeps answering 409 with an offset that does not move (or
// cannot be right) used to be followed at once, without end. Such an answer
// now counts as a failed attempt: the upload waits, probes and stops at the
// deadline.
TEST_F(BlobClientTest, ConflictsThatDoNotAdvanceTheOffsetEndAtTheDeadline)
{
    const QByteArray data = randomBytes(600'000);
    for (Put fault : {Put::conflictSameOffset, Put::conflictOutOfRange}) {
        fake.scriptPuts(std::vector<Put>(1000, fault));
        const int64_t start = nowMs();
        const std::string why = failure<BlobError>(resumable(data));
        EXPECT_EQ(why.rfind("blob upload stalled: server offset ", 0), 0u) << why;
        EXPECT_GT(nowMs() - start, 165'000);
        EXPECT_LT(fake.chunks().size(), 40u);
        fake.scriptPuts({});
    }
    // One such answer among good ones costs one wait.
    fake.scriptPuts({Put::none, Put::conflictSameOffset});
    const int64_t start = nowMs();
    const auto up = net(resumable(randomBytes(1'000'000)));
    EXPECT_FALSE(up.blobId.isEmpty());
    EXPECT_EQ(nowMs() - start, 1000);
}

TEST_F(BlobClientTest, RangedDownloadResumesAPartialFile)
{
    const std::string blob = randomBytes(400'000).toStdString();
    fake.putBlob("b1", blob, kToken.toStdString());
    const QString target = dir.filePath(QStringLiteral("nested/dir/b1.bin"));

    // The connection drops halfway: with resume the partial file stays.
    fake.scriptGets({Get::closeHalf});
    BlobClient::DownloadToFileOptions resume{false, {}, true};
    EXPECT_THROW(
        net(client->downloadCiphertextToFile(QStringLiteral("b1"), kToken, target, resume)), HttpTransportError);
    const int64_t held = QFileInfo(target).size();
    ASSERT_EQ(held, 200'000);

    std::vector<std::pair<int64_t, std::optional<int64_t>>> progress;
    resume.onProgress = [&progress](int64_t got, std::optional<int64_t> total) { progress.emplace_back(got, total); };
    EXPECT_EQ(net(client->downloadCiphertextToFile(QStringLiteral("b1"), kToken, target, resume)), target);
    EXPECT_EQ(fake.http().requests().back().header("range"), "bytes=200000-");
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), blob);
    f.close();
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front().first, 200'000);
    EXPECT_EQ(progress.back(), (std::pair<int64_t, std::optional<int64_t>>{400'000, 400'000}));
}

TEST_F(BlobClientTest, ResumeAgainstAServerThatIgnoresOrRefusesTheRange)
{
    const std::string blob = randomBytes(300'000).toStdString();
    fake.putBlob("b2", blob, kToken.toStdString());
    const QString target = dir.filePath(QStringLiteral("b2.bin"));
    const auto partial = [&] {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(1000, 'x'));
    };
    const auto content = [&] {
        QFile f(target);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<none>");
    };
    std::vector<int64_t> got;
    BlobClient::DownloadToFileOptions resume{
        true, [&got](int64_t n, std::optional<int64_t>) { got.push_back(n); }, true};

    // 200 to a ranged request: the file is written from the start, counted from 0.
    partial();
    fake.scriptGets({Get::ignoreRange});
    net(client->downloadCiphertextToFile(QStringLiteral("b2"), kToken, target, resume));
    EXPECT_EQ(content(), blob);
    EXPECT_LT(got.front(), 300'000);
    EXPECT_EQ(got.back(), 300'000);

    // 416: the file is deleted and downloaded once more without a range.
    partial();
    fake.scriptGets({Get::rangeNotSatisfiable});
    const size_t before = fake.http().requestCount();
    net(client->downloadCiphertextToFile(QStringLiteral("b2"), kToken, target, resume));
    EXPECT_EQ(content(), blob);
    const auto reqs = fake.http().requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].header("range"), "bytes=1000-");
    EXPECT_FALSE(reqs[before + 1].hasHeader("range"));

    // Without resume a failed download leaves no file behind.
    fake.scriptGets({Get::closeHalf});
    EXPECT_THROW(net(client->downloadCiphertextToFile(QStringLiteral("b2"), kToken, target, {})), HttpTransportError);
    EXPECT_FALSE(QFile::exists(target));
}

// A download into a file had no size bound: a server or mirror could fill
// the disk. Each one is held to the size expected (or the attachment limit):
// a body announced larger fails before anything is written, one that sends
// past the cap without announcing it fails there; either way no file is
// left, a resumed one included. The cap counts the part already held.
TEST_F(BlobClientTest, DownloadIntoAFileIsCapped)
{
    const std::string blob = randomBytes(100'000).toStdString();
    fake.putBlob("b4", blob, kToken.toStdString());
    fake.http().route("GET", "/v1/blob/endless", [](const RecordedRequest&) {
        return Response::chunked(200, std::vector<std::string>(40, std::string(10'000, 'e')));
    });
    const QString target = dir.filePath(QStringLiteral("b4.bin"));
    const auto partial = [&](int64_t bytes) {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::fromStdString(blob.substr(0, static_cast<size_t>(bytes))));
    };
    const auto download = [&](const char* id, bool resume, std::optional<int64_t> expected) {
        BlobClient::DownloadToFileOptions options;
        options.resume = resume;
        options.expectedSizeBytes = expected;
        return failure<BlobError>(client->downloadCiphertextToFile(QString::fromLatin1(id), kToken, target, options));
    };

    EXPECT_EQ(download("b4", false, 99'999), "blob download larger than the expected 99999 bytes");
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(download("endless", false, 250'000), "blob download larger than the expected 250000 bytes");
    EXPECT_FALSE(QFile::exists(target));
    partial(1000);
    EXPECT_EQ(download("b4", true, 99'999), "blob download larger than the expected 99999 bytes");
    EXPECT_FALSE(QFile::exists(target));
    // Without an expected size the attachment limit holds.
    EXPECT_EQ(download("endless", false, std::nullopt), "no failure");
    EXPECT_EQ(download("endless", false, BlobClient::kMaxDownloadBytes * 2), "no failure");

    partial(1000);
    BlobClient::DownloadToFileOptions exact;
    exact.resume = true;
    exact.expectedSizeBytes = 100'000;
    net(client->downloadCiphertextToFile(QStringLiteral("b4"), kToken, target, exact));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), blob);
}

TEST(BlobDownloadCap, AllowsTheDeclaredSizeWithItsEncryptionFraming)
{
    const int64_t limit = BlobClient::kMaxDownloadBytes;
    EXPECT_EQ(limit, 105'906'176);
    const std::vector<std::pair<int64_t, int64_t>> cases{{0, limit}, {-5, limit}, {1, 1 + 46}, {10, 10 + 46},
        {65'536, 65'536 + 46}, {65'537, 65'537 + 66}, {104'857'600, 104'857'600 + 26 + 20 * 1600}, {limit, limit},
        {limit + 1, limit}};
    for (const auto& [declared, cap] : cases) {
        EXPECT_EQ(BlobClient::downloadCapFor(declared), cap) << declared;
    }
}

// Downloads into memory used to have neither a time-out nor a size bound:
// a server that stops sending held the download for ever and one that sent
// more than the attachment's size filled memory.
TEST_F(BlobClientTest, DownloadIntoMemoryIsWatchedAndBounded)
{
    const std::string blob = randomBytes(100'000).toStdString();
    fake.putBlob("b3", blob, kToken.toStdString());

    EXPECT_EQ(failure<BlobError>(client->downloadCiphertext(QStringLiteral("b3"), kToken, 99'999)),
        "blob download larger than the expected 99999 bytes");
    EXPECT_EQ(net(client->downloadCiphertext(QStringLiteral("b3"), kToken, 100'000)).toStdString(), blob);

    // Half the body, then silence: 45 s later the download fails.
    fake.scriptGets({Get::stallHalf});
    auto started = startTask(client->downloadCiphertext(QStringLiteral("b3"), kToken));
    // The head has been taken once only the 45 s watch is pending. The half
    // body may reach the client in several pieces, each re-arming the watch
    // 45 s from the virtual now, and the network thread may hand one over
    // late on a loaded machine: the test steps to the watch's due time until
    // it fires, and each time finds the download still open a millisecond
    // before.
    ASSERT_TRUE(spinUntil(
        [&] { return fake.http().stalledMidBodyCount() == 1 && scheduler->nextDueMs() == nowMs() + 45'000; }));
    for (int round = 0; round < 20 && !started.done(); ++round) {
        const std::optional<int64_t> due = scheduler->nextDueMs();
        if (!due) {
            break;
        }
        // A piece taken after the last step re-armed the watch from then.
        const int64_t wait = *due - nowMs();
        ASSERT_TRUE(wait >= 1 && wait <= 45'000) << wait;
        advanceMs(wait - 1);
        TestRuntime::drainEvents();
        ASSERT_FALSE(started.done());
        advanceMs(1);
        TestRuntime::drainEvents();
    }
    try {
        started.await();
        ADD_FAILURE();
    } catch (const HttpTimeoutError& e) {
        EXPECT_STREQ(e.what(), "blob download stalled (45000 ms)");
    }
}
