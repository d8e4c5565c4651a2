#include "app_db_history_fixture.h"

#include "core/json.h"
#include "storage/app_db_rooms.h"
#include "storage/app_db_snapshots.h"
#include "storage/app_db_stickers.h"
#include "storage/db_errors.h"

#include <nlohmann/json.hpp>

using namespace quorvell;
using namespace quorvell::test;

namespace {

QStringList allTables()
{
    QStringList names;
    for (const auto& t : AppDbSnapshots::snapshotTableColumns()) {
        names << QString::fromUtf8(t.table);
    }
    return names;
}

// A store with a row in most snapshot tables, one disappearing message and
// one remembered sticker blob.
void fill(AppDb& db, TestRuntime& env)
{
    runTask(db.conversations().convoEnsure1to1("bob"));
    runTask(db.conversations().convoSetDisappearSeconds("bob", 30));
    addEvent(db, eventRow("e1", "bob", 10));
    auto gone = eventRow("e2", "bob", 20);
    gone.disappearSeconds = 30;
    addEvent(db, gone);
    runTask(db.contacts().contactUpsert(QString("Bob"), "bob", true));
    runTask(db.contacts().profileMetaUpsert({"bob", QString("B"), QString("/old/contact_avatars/b.png")}));
    runTask(db.events().messageReactionUpsert("e1", "bob", "me", "+", QString("Me"), std::nullopt));
    runTask(db.requests().blockedProfileSet(true, "spam"));
    GroupSettingsRecord s;
    s.groupId = "group:r";
    s.ownerProfileId = "bob";
    s.reactionsMode = "all";
    s.allowMembersCreateTopics = true;
    runTask(db.rooms().groupSettingsUpsert(s));
    runTask(db.stickers().upsertStickerPackSummary(1, "s1", "pk", 1, 1, "Pack", 5, "", "", {"a"}));
    StickerRow st;
    st.packId = "pk";
    st.packVersion = 1;
    st.stickerId = "s1";
    st.fileName = "s1.webp";
    st.format = "webp";
    st.keywords = {"k"};
    runTask(db.stickers().upsertStickerPackSticker(st));
    runTask(db.stickers().stickerRememberBlob("tok", "blob", env.nowMs() + 9'000'000, "key", "pk", 1, "s1"));
    runTask(db.stickers().attachmentUpsert("t", "b1", 10, 1, 2, "k", QString("image/png"), 5));
}

} // namespace

TEST(AppDbSnapshots, ExportImportExportIsEqual)
{
    TestRuntime source;
    auto db = source.openStore();
    fill(*db, source);
    const Json first = runTask(db->snapshots().exportTables(allTables()));
    EXPECT_EQ(first.size(), allTables().size());
    EXPECT_EQ(first["events"].size(), 1u); // the disappearing message stays home
    EXPECT_FALSE(first["events"][0].contains("expires_at_ms"));
    EXPECT_FALSE(first["conversations"][0].contains("disappear_seconds"));
    EXPECT_FALSE(first["sticker_pack_stickers"][0].contains("blob_id"));

    // Through text, as a backup carries it.
    const auto carried = parseJson(dumpJson(first));
    ASSERT_TRUE(carried);
    TestRuntime target;
    auto other = target.openStore();
    runTask(other->contacts().contactUpsert(QString("Stale"), "stale"));
    runTask(other->snapshots().importTables(*carried));
    EXPECT_FALSE(runTask(other->contacts().contactGet("stale")));
    const Json second = runTask(other->snapshots().exportTables(allTables()));
    EXPECT_EQ(dumpJson(second), dumpJson(first));
}

TEST(AppDbSnapshots, NamesAndValuesAreChecked)
{
    TestRuntime env;
    auto db = env.openStore();
    auto& s = db->snapshots();
    runTask(db->contacts().contactUpsert(QString("Ann"), "ann"));
    const Json one = runTask(s.exportTables({" contacts ", " "}));
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one.contains("contacts"));
    try {
        runTask(s.exportTables({"outbox"}));
        FAIL();
    } catch (const StoreStateError& e) {
        EXPECT_EQ(e.message(), "Unsupported snapshot table: outbox");
    }

    struct Case {
        const char* snapshot;
        const char* error;
    };
    const Case cases[] = {
        {R"({"contacts": [], "events": [{"event_id": ["x"]}]})", "Invalid snapshot value for events.event_id"},
        {R"({"contacts": [], "blocked_profiles": [{"blocked_profile_id": "p", "sql": 1}]})",
            "Unsupported snapshot column blocked_profiles.sql"},
        {R"({"contacts": [], "blocked_profiles": [{" ": 1}]})", "Invalid snapshot row for blocked_profiles"},
        {R"({"contacts": [], "x\"; DROP TABLE events; --": []})",
            "Unsupported snapshot table: x\"; DROP TABLE events; --"},
        {R"({"contacts": [], "blocked_profiles": [{"blocked_profile_id": {"a": 1}}]})",
            "Invalid snapshot value for blocked_profiles.blocked_profile_id"},
    };
    for (const auto& c : cases) {
        try {
            runTask(s.importTables(*parseJson(std::string_view(c.snapshot))));
            ADD_FAILURE() << c.snapshot;
        } catch (const StoreStateError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
        }
        // The first table's emptying was rolled back.
        EXPECT_TRUE(runTask(db->contacts().contactGet("ann"))) << c.snapshot;
    }
    runTask(s.importTables(Json::object()));
    EXPECT_TRUE(runTask(db->contacts().contactGet("ann")));
    runTask(s.importTables(*parseJson(std::string_view(R"({" contacts ": []})"))));
    EXPECT_FALSE(runTask(db->contacts().contactGet("ann")));
    // Columns the table lacks are dropped; booleans become 1 and 0.
    runTask(s.importTables(*parseJson(std::string_view(
        R"({"profile_meta": [{" profile_id ": "p", "premium_badge": true, "updated_at_ms": 3}],
            "blocked_profiles": [{"blocked_profile_id": "b", "created_at_ms": true}]})"))));
    EXPECT_EQ(count(env, "SELECT updated_at_ms FROM profile_meta WHERE profile_id = 'p'"), 3);
    EXPECT_EQ(count(env, "SELECT created_at_ms FROM blocked_profiles"), 1);
}

TEST(AppDbSnapshots, TombstonesRemoveConversationsAnImportBroughtBack)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->conversations().convoEnsure1to1("bob"));
    addEvent(*db, eventRow("e1", "bob", 10));
    const Json before = runTask(db->snapshots().exportTables({"conversations", "events"}));
    runTask(db->conversations().deleteConversationData("bob"));
    runTask(db->conversations().deleteConversationData("never-there"));
    runTask(db->snapshots().importTables(before));
    EXPECT_TRUE(runTask(db->conversations().convoGet("bob")));
    addOutboxRow(*env.rawStore(), "m", "e1", "bob");
    EXPECT_EQ(runTask(db->snapshots().applyDeletionTombstones()), 1);
    EXPECT_FALSE(runTask(db->conversations().convoGet("bob")));
    EXPECT_EQ(count(env, "SELECT count(*) FROM events"), 0);
    EXPECT_EQ(count(env, "SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(runTask(db->snapshots().applyDeletionTombstones()), 0);
}

TEST(AppDbSnapshots, ImagePathsAreRebased)
{
    TestRuntime env;
    auto db = env.openStore();
    runTask(db->contacts().contactUpsert(QString("A"), "a"));
    runTask(db->contacts().contactSetAvatarPath(QString("/old/a.png"), "a"));
    runTask(db->contacts().profileMetaUpsert({"a", std::nullopt, QString(" /old/a.png "), std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, QString("/old/c.png")}));
    auto same = [](const QString& p) { return std::optional<QString>(p); };
    EXPECT_EQ(runTask(db->snapshots().rebaseImagePaths(same)), 0);
    auto move = [](const QString& p) -> std::optional<QString> {
        if (p.startsWith("/old/")) {
            return QString(p).replace("/old/", "/new/");
        }
        return std::nullopt;
    };
    // The padded value is trimmed before mapping and matches no stored row.
    EXPECT_EQ(runTask(db->snapshots().rebaseImagePaths(move)), 2);
    EXPECT_EQ(runTask(db->contacts().contactGet("a"))->text(u"avatar_path"), "/new/a.png");
    EXPECT_EQ(runTask(db->contacts().profileMetaGet("a"))->text(u"cover_path"), "/new/c.png");
}
