#include "media/sticker_catalog.h"

#include "support/test_runtime.h"

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QuorvellStickerPack storedPack(const char* id, int64_t version, const char* title, bool installed = true,
    std::optional<int64_t> rank = std::nullopt)
{
    QuorvellStickerPack p;
    p.id = QString::fromLatin1(id);
    p.version = version;
    p.title = QString::fromLatin1(title);
    p.installed = installed;
    p.featuredRank = rank;
    p.stickers = {QuorvellStickerDescriptor::localFile(p.id, version, QStringLiteral("s1"),
        QStringLiteral("/f/s1.webp"), QuorvellStickerFormat::webp, false, QStringLiteral("🙂"),
        QStringLiteral("Heartfelt"), {QStringLiteral("mine")})};
    p.iconStickerId = QStringLiteral("s1");
    return p;
}

} // namespace

TEST(StickerCatalogTable, BuiltInPacksAndLookups)
{
    QuorvellStickerCatalog catalog;
    ASSERT_EQ(catalog.bundledPacks().size(), 12u);
    int stickers = 0;
    for (const auto& p : catalog.bundledPacks()) {
        stickers += static_cast<int>(p.stickers.size());
    }
    EXPECT_EQ(stickers, 5 + 6 + 6 + 8 * 9);
    const auto heart = catalog.findSticker(QStringLiteral("hearts_pack"), 1, QStringLiteral("heart_primary"));
    ASSERT_TRUE(heart);
    EXPECT_EQ(heart->lookupKey(), QStringLiteral("hearts_pack@1::heart_primary"));
    EXPECT_EQ(heart->path, QStringLiteral("assets/app_ui/icons/png/037-heart.png"));
    EXPECT_EQ(heart->emojiHint, QString::fromUtf8("\u2764\uFE0F"));
    EXPECT_EQ(catalog.findSticker(QStringLiteral("hearts_pack"), 2, QStringLiteral("heart_soft"))->packVersion, 1);
    EXPECT_EQ(catalog.findSticker(QStringLiteral("cookie_pack"), 1, QStringLiteral("cookie_hearts"))->format,
        QuorvellStickerFormat::lottie);

    StickerEventV1 event;
    event.packId = QStringLiteral("unknown");
    event.stickerId = QStringLiteral("x");
    event.format = QStringLiteral(" WEBP ");
    const auto placeholder = catalog.resolveEvent(event);
    EXPECT_EQ(placeholder.format, QuorvellStickerFormat::webp);
    EXPECT_FALSE(placeholder.renderable());

    // Only the kids pack is searchable before any stored pack arrives.
    EXPECT_EQ(catalog.search(QString()).size(), 12u);
    EXPECT_TRUE(catalog.search(QStringLiteral(" HEART ")).empty());
    EXPECT_EQ(catalog.premiumPickerPacks().at(0).id, QStringLiteral("quorvell_premium_safe"));
    EXPECT_EQ(QuorvellStickerCatalog::stickerPackFrameRate(QStringLiteral("quorvell_premium_pixel")), 12);
    EXPECT_EQ(QuorvellStickerCatalog::stickerPackFrameRate(QStringLiteral("quorvell_premium_safe")), std::nullopt);
}

TEST(StickerCatalogTable, StoredPacksJoinTheIndexes)
{
    QuorvellStickerCatalog catalog;
    catalog.applyRemoteCatalog({storedPack("hearts_pack", 1, "Dup"), storedPack("hearts_pack", 2, "Newer"),
        storedPack("user:b", 1, "Beta", false), storedPack("user:a", 1, "Zeta", true),
        storedPack("server_cats", 1, "Cats")});
    const auto lookup = catalog.lookupPacks();
    const auto dups = std::count_if(
        lookup->begin(), lookup->end(), [](const auto& p) { return p.key() == QStringLiteral("hearts_pack@1"); });
    EXPECT_EQ(dups, 1);
    EXPECT_TRUE(std::any_of(
        lookup->begin(), lookup->end(), [](const auto& p) { return p.key() == QStringLiteral("hearts_pack@2"); }));
    const auto picker = catalog.pickerPacks();
    ASSERT_EQ(picker->size(), 3u);
    EXPECT_EQ(picker->at(0).id, QStringLiteral("quorvell_kids"));
    EXPECT_EQ(picker->at(1).id, QStringLiteral("user:a")); // installed before not installed
    EXPECT_EQ(picker->at(2).id, QStringLiteral("user:b"));
    EXPECT_FALSE(catalog.pickerPackById(QStringLiteral("server_cats")));
    EXPECT_EQ(catalog.search(QStringLiteral("heartf")).size(), 2u);
    catalog.clearRemoteCatalog();
    EXPECT_EQ(catalog.pickerPacks()->size(), 1u);
}

TEST(StickerCatalogTable, LabelsAndPlaceholders)
{
    EXPECT_EQ(QuorvellStickerCatalog::previewLabel(QString(), false, QStringLiteral("Love")),
        QStringLiteral("Sticker · Love"));
    EXPECT_EQ(QuorvellStickerCatalog::previewLabel(QStringLiteral("🎉"), true, QStringLiteral("x")),
        QStringLiteral("Стикер 🎉"));
    EXPECT_EQ(QuorvellStickerCatalog::previewLabel(QString(), false, QString(), QStringLiteral(" Pack ")),
        QStringLiteral("Pack"));
    EXPECT_EQ(stickerFormatFromWire(QStringLiteral("gif")), QuorvellStickerFormat::png);
    QuorvellStickerCatalog catalog;
    const QImage art = placeholderStickerImage(catalog.bundledPacks()[1].stickers[0], 128);
    EXPECT_EQ(art.size(), QSize(128, 128));
    EXPECT_EQ(qAlpha(art.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(art.pixel(64, 20)), 255);
}
