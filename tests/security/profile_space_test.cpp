#include "security/profile_space.h"

#include "core/path_provider.h"
#include "security/security_errors.h"
#include "security_test_support.h"

#include <QDir>

namespace quorvell::test {
namespace {

TEST(ProfileSpaceParse, Table)
{
    const std::pair<const char*, ProfileSpace> cases[] = {
        {"alt", ProfileSpace::alt},
        {"  alt\n", ProfileSpace::alt},
        {"ALT", ProfileSpace::main},
        {"personal", ProfileSpace::main},
        {"", ProfileSpace::main},
        {"main", ProfileSpace::main},
    };
    for (const auto& [text, space] : cases) {
        EXPECT_EQ(parseProfileSpace(QString::fromLatin1(text)), space) << text;
    }
    EXPECT_EQ(toText(ProfileSpace::alt), QStringLiteral("alt"));
    EXPECT_EQ(toText(ProfileSpace::main), QStringLiteral("main"));
}

class ProfileSpaceTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        base = std::make_shared<RootedPathProvider>(dir.filePath(QStringLiteral("root")));
        ctx.setPathProvider(base);
        installPrefs();
    }
    QString altKey(const char* k) const { return prefs->defaultPrefix() + QStringLiteral("s.alt.") + QLatin1String(k); }
    QString mainKey(const char* k) const { return prefs->defaultPrefix() + QLatin1String(k); }
    std::shared_ptr<RootedPathProvider> base;
};

TEST_F(ProfileSpaceTest, StoredSpaceIsEnteredWithAllThreeRedirections)
{
    prefs->rawSet(QString::fromLatin1(ProfileSpaceRuntime::kActiveSpaceKey), Json(" alt "));
    drive(ProfileSpaceRuntime::enterStoredForIsolate(ctx));
    EXPECT_EQ(ProfileSpaceRuntime::active(ctx), ProfileSpace::alt);
    EXPECT_EQ(prefs->keyPrefix(), prefs->defaultPrefix() + QStringLiteral("s.alt."));
    EXPECT_EQ(SerializedSecureStorage::keyScopePrefix(ctx), QStringLiteral("space/alt/"));
    const QString docs = ctx.paths().applicationDocumentsDirectory();
    EXPECT_EQ(docs, QDir(base->applicationDocumentsDirectory()).filePath(QStringLiteral("spaces/alt")));
    EXPECT_TRUE(QDir(docs).exists());
    EXPECT_EQ(
        ctx.paths().temporaryDirectory(), QDir(base->temporaryDirectory()).filePath(QStringLiteral("spaces/alt")));
}

TEST_F(ProfileSpaceTest, UnknownStoredTextsEnterMain)
{
    for (const Json& stored : {Json("ALT"), Json("personal"), Json(""), Json(5)}) {
        prefs->rawSet(QString::fromLatin1(ProfileSpaceRuntime::kActiveSpaceKey), stored);
        EXPECT_EQ(drive(ProfileSpaceRuntime::readStored(ctx)), ProfileSpace::main);
    }
    prefs->rawRemove(QString::fromLatin1(ProfileSpaceRuntime::kActiveSpaceKey));
    EXPECT_EQ(drive(ProfileSpaceRuntime::readStored(ctx)), ProfileSpace::main);
    ctx.setPreferences(nullptr);
    EXPECT_EQ(drive(ProfileSpaceRuntime::readStored(ctx)), ProfileSpace::main);
}

TEST_F(ProfileSpaceTest, FirstMainChangesNothingAndAltThenMainRestoresEverything)
{
    const QString before = prefs->keyPrefix();
    drive(ProfileSpaceRuntime::enter(ctx, ProfileSpace::main));
    EXPECT_EQ(prefs->keyPrefix(), before);
    EXPECT_EQ(ctx.sharedPaths(), base);

    RuntimeContext fresh(std::make_shared<ManualScheduler>(kStartMs));
    fresh.setPreferences(prefs);
    fresh.setPathProvider(base);
    drive(ProfileSpaceRuntime::enter(fresh, ProfileSpace::alt));
    EXPECT_NE(fresh.sharedPaths(), base);
    drive(ProfileSpaceRuntime::enter(fresh, ProfileSpace::main));
    EXPECT_EQ(prefs->keyPrefix(), prefs->defaultPrefix());
    EXPECT_EQ(fresh.sharedPaths(), base);
    EXPECT_EQ(SerializedSecureStorage::keyScopePrefix(fresh), QString());
    EXPECT_EQ(ProfileSpaceRuntime::active(fresh), ProfileSpace::main);
}

TEST_F(ProfileSpaceTest, PrefixChangeAfterOrdinaryUseFailsBeforeChangingAnything)
{
    prefs->setBool(QStringLiteral("used"), true);
    EXPECT_THROW(drive(ProfileSpaceRuntime::enter(ctx, ProfileSpace::alt)), SecurityStateError);
    EXPECT_EQ(ctx.sharedPaths(), base);
    EXPECT_EQ(SerializedSecureStorage::keyScopePrefix(ctx), QString());
    EXPECT_FALSE(ProfileSpaceRuntime::entered(ctx));
}

TEST_F(ProfileSpaceTest, AltWipeClearsOnlyAltKeysAndConsumesItsFlag)
{
    prefs->rawSet(mainKey("a"), Json(1));
    prefs->rawSet(altKey("a"), Json(2));
    prefs->rawSet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::alt), Json(true));
    prefs->rawSet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::main), Json(true));
    drive(ProfileSpaceRuntime::enter(ctx, ProfileSpace::alt));
    EXPECT_FALSE(prefs->rawGet(altKey("a")));
    EXPECT_TRUE(prefs->rawGet(mainKey("a")));
    EXPECT_FALSE(prefs->rawGet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::alt)));
    EXPECT_TRUE(prefs->rawGet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::main)));

    // Entering the same space again does not look at the flag again.
    prefs->rawSet(altKey("b"), Json(3));
    prefs->rawSet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::alt), Json(true));
    drive(ProfileSpaceRuntime::enter(ctx, ProfileSpace::alt));
    EXPECT_TRUE(prefs->rawGet(altKey("b")));
}

// The alternate space's prefix begins with the main one's: wiping the main
// space must not take the alternate space's preferences with it.
TEST_F(ProfileSpaceTest, MainWipeLeavesTheAlternateSpaceAlone)
{
    prefs->rawSet(mainKey("a"), Json(1));
    prefs->rawSet(altKey("a"), Json(2));
    prefs->rawSet(QStringLiteral("outside"), Json(3));
    prefs->rawSet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::main), Json(true));
    drive(ProfileSpaceRuntime::enter(ctx, ProfileSpace::main));
    EXPECT_FALSE(prefs->rawGet(mainKey("a")));
    EXPECT_TRUE(prefs->rawGet(altKey("a")));
    EXPECT_TRUE(prefs->rawGet(QStringLiteral("outside")));
    EXPECT_FALSE(prefs->rawGet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::main)));
}

TEST_F(ProfileSpaceTest, AWipeFlagThatIsNotABoolIsNoFlag)
{
    prefs->rawSet(mainKey("a"), Json(1));
    prefs->rawSet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::main), Json("true"));
    drive(ProfileSpaceRuntime::enter(ctx, ProfileSpace::main));
    EXPECT_TRUE(prefs->rawGet(mainKey("a")));
    EXPECT_TRUE(prefs->rawGet(ProfileSpaceRuntime::_prefsWipeKey(ProfileSpace::main)));
}

} // namespace
} // namespace quorvell::test
