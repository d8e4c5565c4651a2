// Attachment sealing and opening at file scale (the chunked format beside a
// bare libsodium loop over the same 64 KiB chunks: the format's own cost is
// the difference), metadata scrubbing of a 12-megapixel photo, and one
// link-preview fetch against the loopback server.

#include "bench_smoke.h"
#include "media/attachment_format.h"
#include "media/link_preview_fetch.h"
#include "media/media_metadata_scrub.h"
#include "support/coro_test.h"
#include "support/servers/loopback_server.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sodium.h>

namespace {

using namespace quorvell;

constexpr int64_t kFileBytes = 100LL * 1024 * 1024;
constexpr int64_t kChunk = 65'536;

struct AttachmentFiles {
    QTemporaryDir dir;
    QString plain = dir.filePath(QStringLiteral("plain.bin"));
    QString sealed = dir.filePath(QStringLiteral("sealed.bin"));
    QString opened = dir.filePath(QStringLiteral("opened.bin"));
    QByteArray key = QByteArray(32, 'k');
    QByteArray prefix = QByteArray(16, 'n');
    int64_t bytes = bench::scaled(kFileBytes);

    AttachmentFiles()
    {
        QFile f(plain);
        f.open(QIODevice::WriteOnly);
        const QByteArray block(kChunk, 'a');
        for (int64_t done = 0; done < bytes; done += kChunk) {
            f.write(block.constData(), std::min(kChunk, bytes - done));
        }
    }
};

AttachmentFiles& files()
{
    static AttachmentFiles shared;
    return shared;
}

// The floor: libsodium alone over the same chunks, read from and written to
// the same kind of files.
void BM_BareSodiumChunkLoop100MiB(benchmark::State& state)
{
    auto& f = files();
    std::vector<unsigned char> ct(kChunk);
    unsigned char tag[16];
    unsigned char nonce[24] = {};
    for (auto _ : state) {
        QFile in(f.plain);
        in.open(QIODevice::ReadOnly);
        QFile out(f.sealed + QStringLiteral(".bare"));
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        uint64_t index = 0;
        while (true) {
            const QByteArray chunk = in.read(kChunk);
            if (chunk.isEmpty()) {
                break;
            }
            std::memcpy(nonce + 16, &index, 8);
            ++index;
            crypto_aead_xchacha20poly1305_ietf_encrypt_detached(ct.data(), tag, nullptr,
                reinterpret_cast<const unsigned char*>(chunk.constData()), chunk.size(), nullptr, 0, nullptr, nonce,
                reinterpret_cast<const unsigned char*>(f.key.constData()));
            out.write(reinterpret_cast<const char*>(tag), 16);
            out.write(reinterpret_cast<const char*>(ct.data()), chunk.size());
        }
    }
    state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_BareSodiumChunkLoop100MiB)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(3));

void BM_EncryptFile100MiB(benchmark::State& state)
{
    auto& f = files();
    for (auto _ : state) {
        benchmark::DoNotOptimize(encryptFileV1Pure(f.plain, f.sealed, f.key, f.prefix));
    }
    state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_EncryptFile100MiB)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(3));

void BM_DecryptFile100MiB(benchmark::State& state)
{
    auto& f = files();
    encryptFileV1Pure(f.plain, f.sealed, f.key, f.prefix);
    for (auto _ : state) {
        decryptFileV1Pure(f.sealed, f.opened, f.key, f.prefix, static_cast<uint32_t>(kChunk));
    }
    state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_DecryptFile100MiB)->Unit(benchmark::kMillisecond)->Iterations(bench::iterationsOr(3));

void BM_ScrubJpeg12MP(benchmark::State& state)
{
    const int width = bench::smokeRun() ? 400 : 4000;
    const int height = bench::smokeRun() ? 300 : 3000;
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            row[x] = qRgb((x * 7) & 0xFF, (y * 3) & 0xFF, (x ^ y) & 0xFF);
        }
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpeg", 90);
    const QByteArray comment = QByteArray("\xFF\xFE\x00\x10", 4) + QByteArray(14, 'c');
    const QByteArray dirty = jpeg.left(2) + comment + jpeg.mid(2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(scrubImageMetadata(dirty));
    }
    state.SetBytesProcessed(state.iterations() * dirty.size());
}
BENCHMARK(BM_ScrubJpeg12MP)->Unit(benchmark::kMillisecond);

void BM_LinkPreviewFetchLoopback(benchmark::State& state)
{
    testsrv::LoopbackServer server;
    server.route("GET", "/page", [](const testsrv::RecordedRequest&) {
        testsrv::Response r = testsrv::Response::text(
            200, "<html><head><title>Bench</title><meta property=\"og:description\" content=\"A page\"></head></html>");
        r.headers = {{"Content-Type", "text/html"}};
        return r;
    });
    LinkPreviewFetchPolicy policy;
    policy.allowLoopbackForTests = true;
    policy.resolver = [](QString) -> QCoro::Task<std::vector<QHostAddress>> {
        co_return std::vector<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
    };
    const QUrl url(QStringLiteral("http://bench.example:%1/page").arg(server.port()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::runTask(LinkPreviewFetcher::fetch(url, policy)));
    }
}
BENCHMARK(BM_LinkPreviewFetchLoopback)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
