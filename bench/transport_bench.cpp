// Blob transfers of 100 MiB against the loopback fake blob server, direct
// and through the local transport proxy (the real library, a direct path):
// throughput and the peak memory the client adds while a transfer runs
// (resident-set high-water mark, reset before each transfer, minus the
// resident set before it). The server runs as a child process and is not
// counted; in the proxy variants the proxy's buffers are.

#include "bench_smoke.h"
#include "bench_sync.h"

#include "core/runtime_context.h"
#include "security/auth_signer.h"
#include "security/device_keys.h"
#include "transport/blob_client.h"
#include "transport/transport_core.h"
#include "transport/transport_paths.h"

#include <brisolt.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

using namespace quorvell;
using quorvell::bench::runSync;

namespace {

const int64_t kBlobBytes = quorvell::bench::scaled(100LL * 1024 * 1024);
const QString kToken = QStringLiteral("YmVuY2g="); // the child's "bench" blob

int64_t statusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stoll(line.substr(prefix.size()));
        }
    }
    return 0;
}

// Starts a fresh high-water mark; false where the kernel does not allow it.
bool resetPeak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

// The fake server process and one 100 MiB ciphertext file, shared by the runs.
struct Fixture {
    Fixture()
    {
        server.start(
            QStringLiteral(QUORVELL_FAKE_BLOB_SERVER), {QStringLiteral("--blob-bytes"), QString::number(kBlobBytes)});
        server.waitForReadyRead(30'000);
        baseUrl = QUrl(QString::fromUtf8(server.readLine()).trimmed());
        file = dir.filePath(QStringLiteral("cipher.bin"));
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, '\0');
        for (int64_t i = 0; i < kBlobBytes / block.size(); ++i) {
            block.fill(static_cast<char>(i));
            f.write(block);
        }
        f.close();
        // The hash is the caller's work, outside the measurement.
        QFile r(file);
        r.open(QIODevice::ReadOnly);
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(&r);
        bodyHash = QString::fromLatin1(h.result().toBase64());
    }
    ~Fixture()
    {
        server.closeWriteChannel();
        server.waitForFinished(5000);
    }

    QProcess server;
    QUrl baseUrl;
    QTemporaryDir dir;
    QString file;
    QString bodyHash;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The proxy, started once, with one direct path to the fake server as both
// services; null when the library cannot be bound or started.
std::shared_ptr<TransportPaths> proxy()
{
    static std::shared_ptr<TransportPaths> paths = [] {
        brisolt_string_free(nullptr); // keeps the library loaded for the look-up by name
        const auto core = TransportCore::tryLoad();
        if (!core) {
            return std::shared_ptr<TransportPaths>();
        }
        const QString base = fixture().baseUrl.toString();
        const QString list = QStringLiteral(R"({"v":1,"issued_at_ms":1,"expires_at_ms":9999999999999,)"
                                            R"("logical":{"keys":"%1","relay":"%1"},"paths":[{"kind":"direct"}]})")
                                 .arg(base);
        auto p = std::make_shared<TransportPaths>(false, list, *core, fixture().baseUrl, QStringLiteral("{}"),
            QString(), QString(), 443, fixture().baseUrl, QString());
        return p->start() ? p : std::shared_ptr<TransportPaths>();
    }();
    return paths;
}

template <class Transfer> void measure(benchmark::State& state, Transfer transfer, bool viaProxy = false)
{
    Fixture& fx = fixture();
    RuntimeContext ctx;
    BlobClient client(ctx, fx.baseUrl, QStringLiteral("bench-device"), DeviceKeys::create(ctx), QString());
    if (viaProxy) {
        const auto paths = proxy();
        if (!paths) {
            state.SkipWithError("the transport proxy did not start");
            return;
        }
        client.setTransportPaths(paths);
    }
    int64_t peakDeltaKiB = 0;
    for (auto _ : state) {
        const int64_t before = statusKiB("VmRSS");
        const bool reset = resetPeak();
        transfer(client, fx);
        const int64_t peak = reset ? statusKiB("VmHWM") : 0;
        peakDeltaKiB = std::max(peakDeltaKiB, peak - before);
    }
    state.SetBytesProcessed(state.iterations() * kBlobBytes);
    if (viaProxy) {
        // The proxy has learnt its path only when traffic went through it.
        const auto status = proxy()->status();
        state.counters["via_proxy"] = status && status->currentKind == QStringLiteral("direct") ? 1 : 0;
    }
    state.counters["peak_MiB_added"] = static_cast<double>(peakDeltaKiB) / 1024.0;
}

void BM_BlobUploadFile100MiB_Direct(benchmark::State& state)
{
    measure(state, [](BlobClient& client, Fixture& fx) {
        runSync(client.uploadCiphertextFile(fx.file, kToken, fx.bodyHash, nullptr, {}, 3600));
    });
}
BENCHMARK(BM_BlobUploadFile100MiB_Direct)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(3))
    ->UseRealTime();

void BM_BlobUploadResumable100MiB_Direct(benchmark::State& state)
{
    measure(state, [](BlobClient& client, Fixture& fx) {
        auto file = std::make_shared<QFile>(fx.file);
        file->open(QIODevice::ReadOnly);
        auto read = [file](int64_t offset, int64_t length) -> QCoro::Task<QByteArray> {
            file->seek(offset);
            co_return file->read(length);
        };
        runSync(client.uploadCiphertextResumable(kToken, fx.bodyHash, nullptr, kBlobBytes, {}, read, 3600));
    });
}
BENCHMARK(BM_BlobUploadResumable100MiB_Direct)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(3))
    ->UseRealTime();

void BM_BlobDownloadToFile100MiB_Direct(benchmark::State& state)
{
    measure(state, [](BlobClient& client, Fixture& fx) {
        runSync(client.downloadCiphertextToFile(
            QStringLiteral("bench"), kToken, fx.dir.filePath(QStringLiteral("down.bin")), {}));
    });
}
BENCHMARK(BM_BlobDownloadToFile100MiB_Direct)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(3))
    ->UseRealTime();

void BM_BlobUploadFile100MiB_Proxy(benchmark::State& state)
{
    measure(
        state,
        [](BlobClient& client, Fixture& fx) {
            runSync(client.uploadCiphertextFile(fx.file, kToken, fx.bodyHash, nullptr, {}, 3600));
        },
        true);
}
BENCHMARK(BM_BlobUploadFile100MiB_Proxy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(3))
    ->UseRealTime();

void BM_BlobDownloadToFile100MiB_Proxy(benchmark::State& state)
{
    measure(
        state,
        [](BlobClient& client, Fixture& fx) {
            runSync(client.downloadCiphertextToFile(
                QStringLiteral("bench"), kToken, fx.dir.filePath(QStringLiteral("down.bin")), {}));
        },
        true);
}
BENCHMARK(BM_BlobDownloadToFile100MiB_Proxy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvell::bench::iterationsOr(3))
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
