#include "app_db_history_fixture.h"

#include "storage/app_db_stickers.h"

using namespace quorvell;
using namespace quorvell::test;

namespace {

StickerRow sticker(const char* id, const char* localPath = "")
{
    StickerRow s;
    s.packId = "pk";
    s.packVersion = 1;
    s.stickerId = id;
    s.fileName = QString(id) + ".webp";
    s.format = "webp";
    s.localPath = localPath;
    return s;
}

} // namespace

TEST(AppDbStickers, CatalogKeepsInstallStateAndLocalFiles)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& s = db->stickers();
    runTask(s.upsertStickerPackSummary(std::nullopt, "s1", "pk", 1, -2, "Pack", 5, "", "", {" a ", "", "b", "a"}));
    auto packs = runTask(s.listStickerCatalogPacks());
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_FALSE(packs[0].installed);
    EXPECT_EQ(packs[0].shareMode, StickerShareMode::sentOnly);
    EXPECT_EQ(packs[0].tags, QStringList({"a", "b", "a"}));
    EXPECT_EQ(packs[0].stickerCount, 0);
    runTask(s.setStickerPackInstalled(77, " pk "));
    EXPECT_TRUE(runTask(s.stickerPackSetShareMode(StickerShareMode::personal, "pk", 1)));
    EXPECT_FALSE(runTask(s.stickerPackSetShareMode(StickerShareMode::published, "pk", 1)));
    EXPECT_FALSE(runTask(s.stickerPackSetShareMode(StickerShareMode::personal, "none", 1)));
    runTask(s.upsertStickerPackSummary(std::nullopt, "s1", "pk", 1, 3, "Pack 2", 6));
    packs = runTask(s.listStickerCatalogPacks());
    EXPECT_TRUE(packs[0].installed);
    EXPECT_EQ(packs[0].installedAtMs, 77);
    EXPECT_EQ(packs[0].shareMode, StickerShareMode::personal);

    runTask(s.replaceStickerPackStickers("pk", 1, {sticker("s1", "/files/s1"), sticker("s2")}));
    runTask(s.replaceStickerPackStickers("pk", 1, {sticker("s1", "/other/s1"), sticker("s3")}));
    const auto list = runTask(s.listStickerCatalogStickers("pk", 1));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].stickerId, "s1");
    EXPECT_EQ(list[0].localPath, "/files/s1");
    EXPECT_EQ(list[1].stickerId, "s3");
    EXPECT_EQ(runTask(s.listAllStickerCatalogStickersByPack()).at(0).second.size(), 2u);

    env.rawStore()->execScript("UPDATE sticker_pack_stickers SET keywords_json = '[1, 2]' WHERE sticker_id = 's1';"
                               "UPDATE sticker_pack_stickers SET keywords_json = '[null, \" x \"]' "
                               "WHERE sticker_id = 's3';");
    const auto decoded = runTask(s.listStickerCatalogStickers("pk", 1));
    EXPECT_TRUE(decoded[0].keywords.isEmpty());
    EXPECT_EQ(decoded[1].keywords, QStringList({"x"}));

    runTask(s.resetStickerPackInstallState(QString("pk"))); // no version: every pack
    EXPECT_FALSE(runTask(s.listStickerCatalogPacks())[0].installed);
    EXPECT_EQ(runTask(s.listStickerCatalogStickers("pk", 1))[0].localPath, "");
    runTask(s.deleteStickerCatalogPack("pk", 1));
    EXPECT_TRUE(runTask(s.listStickerCatalogPacks()).empty());
    EXPECT_EQ(count(env, "SELECT count(*) FROM sticker_pack_stickers"), 0);
}

TEST(AppDbStickers, CachedBlobNeedsMoreThanTenMinutesLeft)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& s = db->stickers();
    runTask(s.upsertStickerPackSticker(sticker("s1")));
    EXPECT_FALSE(runTask(s.stickerRememberBlob("t", "b", 100, "k", "pk", 1, "absent")));
    EXPECT_FALSE(runTask(s.stickerRememberBlob("t", "b", 0, "k", "pk", 1, "s1")));
    const int64_t now = env.nowMs();
    EXPECT_TRUE(runTask(s.stickerRememberBlob(" t ", "b", now + 600'000, "k", "pk", 1, "s1")));
    EXPECT_EQ(runTask(s.stickerCachedBlob("pk", 1, "s1")), std::nullopt);
    runTask(s.stickerRememberBlob("t", "b", now + 660'000, "k", "pk", 1, "s1"));
    EXPECT_EQ(runTask(s.stickerCachedBlob(" pk ", 1, " s1 ")), (StickerCachedBlob{"t", "b", "k"}));
    runTask(s.upsertStickerPackSticker(sticker("s1"))); // a rewritten sticker forgets its blob
    EXPECT_EQ(runTask(s.stickerCachedBlob("pk", 1, "s1")), std::nullopt);
}

TEST(AppDbStickers, RecentListKeepsTwentyAndAttachments)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& s = db->stickers();
    for (int i = 0; i < 21; ++i) {
        runTask(s.recentStickerTouch(100 + i, "pk", 1, "me", QStringLiteral("s%1").arg(i)));
    }
    auto recent = runTask(s.listRecentStickers(" me "));
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front().text(u"sticker_id"), "s20");
    EXPECT_EQ(recent.back().text(u"sticker_id"), "s1"); // the least recent went
    runTask(s.recentStickerTouch(500, "pk", 1, "me", "s5"));
    recent = runTask(s.listRecentStickers("me"));
    EXPECT_EQ(recent.front().text(u"sticker_id"), "s5");
    EXPECT_EQ(recent.front().integer(u"use_count"), 2);

    runTask(s.attachmentUpsert("t", "b1", 10, 1, 99, "k", std::nullopt, 5));
    runTask(s.attachmentUpsert("t", " ", 10, 1, 99, "k", std::nullopt, 5));
    EXPECT_EQ(runTask(s.attachmentExpiresAtMs("b1")), 99);
    EXPECT_EQ(runTask(s.attachmentExpiresAtMs("none")), 0);
    EXPECT_EQ(runTask(s.attachmentAllBlobIds()), QSet<QString>({"b1"}));
    EXPECT_EQ(runTask(s.attachmentGet("b1"))->integer(u"plaintext_size_bytes"), 5);
}
