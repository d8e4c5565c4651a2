#include "core/preferences_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvell;

class PreferencesStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
};

TEST_F(PreferencesStoreTest, TypesSurviveReopen)
{
    {
        PreferencesStore p(path());
        ASSERT_TRUE(p.setBool("b", true));
        ASSERT_TRUE(p.setInt("i", 1LL << 40));
        ASSERT_TRUE(p.setDouble("d", 2.0));
        ASSERT_TRUE(p.setString("s", QStringLiteral("ünï")));
        ASSERT_TRUE(p.setStringList("l", {"a", "b"}));
    }
    PreferencesStore p(path());
    EXPECT_EQ(p.getBool("b"), true);
    EXPECT_EQ(p.getInt("i"), 1LL << 40);
    EXPECT_EQ(p.getDouble("d"), 2.0);
    EXPECT_FALSE(p.getInt("d")) << "a double must not read back as an int";
    EXPECT_FALSE(p.getBool("i"));
    EXPECT_EQ(p.getString("s"), QStringLiteral("ünï"));
    EXPECT_EQ(p.getStringList("l"), (QStringList{"a", "b"}));
    EXPECT_TRUE(p.remove("b"));
    EXPECT_FALSE(p.containsKey("b"));
}

TEST_F(PreferencesStoreTest, PrefixScopesOrdinaryInterfaceOnly)
{
    PreferencesStore p(path(), QStringLiteral("q."));
    ASSERT_TRUE(p.setKeyPrefix(QStringLiteral("q.s.alt.")));
    ASSERT_TRUE(p.setString("x", "alt"));
    EXPECT_FALSE(p.setKeyPrefix(QStringLiteral("q."))) << "prefix is fixed once the store is in use";
    ASSERT_TRUE(p.rawSet(QStringLiteral("q.x"), Json("main")));
    ASSERT_TRUE(p.rawSet(QStringLiteral("global"), Json(true)));
    EXPECT_EQ(p.getString("x"), QStringLiteral("alt"));
    EXPECT_EQ(p.keys(), QStringList{"x"});
    EXPECT_EQ(*p.rawGet(QStringLiteral("q.s.alt.x")), Json("alt"));
}

TEST_F(PreferencesStoreTest, ClearKeepsExcludedPrefixes)
{
    PreferencesStore p(path(), QStringLiteral("q."));
    p.rawSet(QStringLiteral("q.a"), Json(1));
    p.rawSet(QStringLiteral("q.s.alt.a"), Json(2));
    p.rawSet(QStringLiteral("other"), Json(3));
    ASSERT_TRUE(p.clear({QStringLiteral("q.s.alt.")}));
    EXPECT_FALSE(p.rawGet(QStringLiteral("q.a")));
    EXPECT_TRUE(p.rawGet(QStringLiteral("q.s.alt.a")));
    EXPECT_TRUE(p.rawGet(QStringLiteral("other")));
    PreferencesStore reopened(path(), QStringLiteral("q."));
    EXPECT_EQ(reopened.rawKeys().size(), 2);
}

TEST_F(PreferencesStoreTest, CorruptFileIsKeptAsideNotLost)
{
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{not json");
    }
    PreferencesStore p(path());
    EXPECT_TRUE(p.rawKeys().isEmpty());
    QFile aside(path() + ".corrupt");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), "{not json");
    EXPECT_TRUE(p.setInt("n", 1));
}
