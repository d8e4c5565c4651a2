#include "media/cosmetics_catalog_service.h"

#include "security/auth_signer.h"

#include "support/test_runtime.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

// An in-memory catalog: assets by "id/variant"; downloads wait on the
// scheduler so a test can hold several at once.
struct FakeCatalog {
    RemoteCosmeticsManifest manifest;
    std::map<QString, QByteArray> assets;
    int manifestFetches = 0;
    int downloads = 0;
    int64_t downloadMs = 0;
    ManualScheduler* scheduler = nullptr;
};

class FakeCosmeticsSource final : public CosmeticsSource {
public:
    explicit FakeCosmeticsSource(FakeCatalog* catalog)
        : _catalog(catalog)
    {
    }
    QCoro::Task<RemoteCosmeticsManifest> fetchManifest() override
    {
        ++_catalog->manifestFetches;
        auto copy = _catalog->manifest;
        co_return copy;
    }
    QCoro::Task<QByteArray> downloadAsset(QString itemId, QString variant) override
    {
        ++_catalog->downloads;
        if (_catalog->downloadMs > 0) {
            co_await _catalog->scheduler->sleep(_catalog->downloadMs);
        }
        QByteArray copy = _catalog->assets[itemId + QLatin1Char('/') + variant]; // never co_return a member
        co_return copy;
    }
    void close() override { }

private:
    FakeCatalog* _catalog;
};

RemoteCosmeticItem item(const char* id, const char* kind, const QByteArray& full, const char* fullFile = "x.png")
{
    return RemoteCosmeticItem{QString::fromLatin1(id), QString::fromLatin1(kind), QStringLiteral("t.jpg"),
        QString::fromLatin1(fullFile), QStringLiteral("T"), full.isEmpty() ? QString() : AuthSigner::sha256B64(full),
        QString()};
}

class CosmeticsTest : public RuntimeTest {
protected:
    CosmeticsTest()
    {
        catalog.scheduler = scheduler.get();
        catalog.manifest.items = {item("w1", "wallpaper", "good-wallpaper"), item("i1", "icon", "", "noext"),
            item("w2", "wallpaper", "expected")};
        catalog.assets = {{"w1/full", "good-wallpaper"}, {"i1/full", "anything"}, {"w2/full", "tampered"}};
        service.configure(QStringLiteral("https://relay.example"));
    }
    FakeCatalog catalog;
    CosmeticsCatalogService service{
        ctx, [this](const QString&) { return std::make_unique<FakeCosmeticsSource>(&catalog); }};
};

} // namespace

TEST_F(CosmeticsTest, ManifestIsKeptSixHours)
{
    EXPECT_EQ(runTask(service.wallpapers()).size(), 2u);
    EXPECT_EQ(runTask(service.icons()).size(), 1u);
    EXPECT_EQ(catalog.manifestFetches, 1);
    advanceMs(CosmeticsCatalogService::kManifestMaxAgeMs - 60'000);
    runTask(service.manifest());
    EXPECT_EQ(catalog.manifestFetches, 1);
    advanceMs(60'000);
    runTask(service.manifest());
    EXPECT_EQ(catalog.manifestFetches, 2);
    service.configure(QStringLiteral("https://relay.example"));
    runTask(service.manifest());
    EXPECT_EQ(catalog.manifestFetches, 2);
    service.configure(QStringLiteral("https://other.example"));
    runTask(service.manifest());
    EXPECT_EQ(catalog.manifestFetches, 3);
    EXPECT_EQ(countLog(QStringLiteral("cosmetics.manifest_loaded items=3 icons=1 wp=2")), 3);
    EXPECT_TRUE(isStaffCoverId(QStringLiteral("pattern_gifts")));
    EXPECT_FALSE(isStaffCoverId(QStringLiteral("pattern_orbits")));
}

TEST_F(CosmeticsTest, AssetsAreCheckedAgainstTheirDigests)
{
    const auto w1 = *runTask(service.itemById(QStringLiteral("w1")));
    const auto file = runTask(service.fullFile(w1));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->endsWith(QStringLiteral("/cosmetics/wallpapers/w1_full.png")));
    EXPECT_EQ(runTask(service.fullFile(w1)), file);
    EXPECT_EQ(catalog.downloads, 1); // the cached file matched its digest

    // A cached file that no longer matches is fetched again.
    QFile f(*file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("corrupt");
    f.close();
    EXPECT_EQ(runTask(service.fullFile(w1)), file);
    EXPECT_EQ(catalog.downloads, 2);

    // Bytes that do not match the manifest are refused.
    const auto w2 = *runTask(service.itemById(QStringLiteral("w2")));
    EXPECT_FALSE(runTask(service.fullFile(w2)));
    EXPECT_EQ(countLog(QStringLiteral("cosmetics.asset_sha_mismatch id=<redacted> variant=full")), 1);

    // Without a digest anything is taken; no extension gives ".webp".
    const auto i1 = *runTask(service.itemById(QStringLiteral("i1")));
    const auto icon = runTask(service.fullFile(i1));
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->endsWith(QStringLiteral("/cosmetics/icons/i1_full.webp")));
}

TEST_F(CosmeticsTest, AtMostFiveDownloadsAndOnePerAsset)
{
    catalog.downloadMs = 100;
    catalog.manifest.items.clear();
    for (int i = 0; i < 6; ++i) {
        catalog.manifest.items.push_back(item(QStringLiteral("a%1").arg(i).toLatin1().constData(), "icon", ""));
        catalog.assets[QStringLiteral("a%1/full").arg(i)] = "bytes";
    }
    runTask(service.manifest());
    std::vector<StartedTask<std::optional<QString>>> running;
    for (const auto& it : catalog.manifest.items) {
        running.push_back(startTask(service.fullFile(it)));
    }
    auto twin = startTask(service.fullFile(catalog.manifest.items[0]));
    drainEvents();
    EXPECT_EQ(catalog.downloads, 5);
    EXPECT_EQ(service.activeDownloads(), 5);
    advanceMs(100);
    drainEvents();
    EXPECT_EQ(catalog.downloads, 6);
    advanceMs(100);
    drainEvents();
    for (auto& t : running) {
        ASSERT_TRUE(t.done());
        EXPECT_TRUE(t.take());
    }
    ASSERT_TRUE(twin.done());
    EXPECT_TRUE(twin.take());
    EXPECT_EQ(service.activeDownloads(), 0);
}
