#include "version/on_demand_asset_image.h"

#include <QBuffer>
#include <QHash>
#include <QImageWriter>

#include <gtest/gtest.h>

namespace quorvell {
namespace {

QByteArray pngBytes(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out;
}

TEST(OnDemandAssetImage, KeyEqualityAndText)
{
    const OnDemandAssetImage a(QStringLiteral("assets/icons/cat.png"));
    const OnDemandAssetImage b(QStringLiteral("assets/icons/cat.png"));
    const OnDemandAssetImage c(QStringLiteral("assets/icons/dog.png"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, c);
    EXPECT_NE(a, OnDemandAssetImage(QStringLiteral("assets/icons/cat.png"), 2.0));
    EXPECT_EQ(a.toString(), QStringLiteral("OnDemandAssetImage(\"assets/icons/cat.png\")"));

    QHash<OnDemandAssetImage, int> cache;
    cache.insert(a.obtainKey(), 1);
    cache.insert(b.obtainKey(), 2);
    EXPECT_EQ(cache.size(), 1);
}

TEST(OnDemandAssetImage, ReadsTheAssetOnEveryLoadAtNaturalSize)
{
    int reads = 0;
    auto reader = [&](const QString& path) {
        ++reads;
        EXPECT_EQ(path, QStringLiteral("assets/icons/cat.png"));
        return pngBytes(7, 5);
    };
    const OnDemandAssetImage src(QStringLiteral("assets/icons/cat.png"));
    const auto frames = src.load(reader);
    ASSERT_EQ(frames.images.size(), 1);
    EXPECT_EQ(frames.images.first().size(), QSize(7, 5));
    EXPECT_EQ(frames.scale, 1.0);
    EXPECT_EQ(frames.label, QStringLiteral("assets/icons/cat.png"));
    src.load(reader);
    EXPECT_EQ(reads, 2);
}

TEST(OnDemandAssetImage, FailuresCarryTheAssetContext)
{
    const OnDemandAssetImage src(QStringLiteral("assets/missing.png"));
    for (auto reader : std::initializer_list<OnDemandAssetImage::AssetReader>{
             [](const QString&) -> QByteArray { throw std::runtime_error("gone"); },
             [](const QString&) { return QByteArray("not an image"); }, &OnDemandAssetImage::readPackedAsset}) {
        try {
            src.load(reader);
            ADD_FAILURE() << "expected a failure";
        } catch (const AssetImageError& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("on-demand asset: assets/missing.png")))
                << e.what();
        }
    }
}

} // namespace
} // namespace quorvell
