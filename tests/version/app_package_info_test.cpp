#include "version/app_package_info.h"

#include "support/coro_test.h"

#include <gtest/gtest.h>

namespace quorvell {
namespace {

TEST(AppPackageInfo, ParsesManifestLines)
{
    struct Case {
        const char* manifest;
        const char* name;
        const char* version;
        const char* build;
    } cases[] = {
        {"name: quorvell_app\nversion: 2.3.4+77\n", "Quorvell", "2.3.4", "77"},
        {"description: x\nname: secure_chat-desk  tool\n", "Secure Chat Desk Tool", "1.0.0", "1"},
        {"name: \"quoted app\"  # comment\nversion: '3.1.0+9' # trailing\n", "Quoted App", "3.1.0", "9"},
        {"name: x\nversion: 5.0.0\n", "X", "5.0.0", "1"},
        {"name: y\nversion: 5.0.0+12+extra\n", "Y", "5.0.0", "12"},
        {"  name: indented\nversion: +4\n", "Quorvell", "1.0.0", "4"},
        {"", "Quorvell", "1.0.0", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        const AppPackageInfo info = AppPackageInfo::_parseManifest(QString::fromUtf8(c.manifest));
        EXPECT_EQ(info.appName(), QString::fromUtf8(c.name));
        EXPECT_EQ(info.version(), QString::fromUtf8(c.version));
        EXPECT_EQ(info.buildNumber(), QString::fromUtf8(c.build));
    }
}

TEST(AppPackageInfo, BuildSettingsOverrideAndBlankCountsAsAbsent)
{
    const AppPackageInfo manifest(QStringLiteral("Named"), QStringLiteral("2.0.0"), QStringLiteral("5"));
    EXPECT_EQ(AppPackageInfo::_withOverrides(
                  manifest, QStringLiteral("  "), QStringLiteral(" 1.9.2 "), QStringLiteral("828")),
        AppPackageInfo(QStringLiteral("Named"), QStringLiteral("1.9.2"), QStringLiteral("828")));
    EXPECT_EQ(AppPackageInfo::_withOverrides(manifest, QStringLiteral("Other"), {}, {}),
        AppPackageInfo(QStringLiteral("Other"), QStringLiteral("2.0.0"), QStringLiteral("5")));
}

TEST(AppPackageInfo, LoadUsesPackedManifestAndNeverFails)
{
    const AppPackageInfo packed = test::runTask(AppPackageInfo::load());
    EXPECT_EQ(packed.appName(), QStringLiteral("Quorvell"));
    EXPECT_EQ(packed.version(), QStringLiteral("1.9.2"));
    EXPECT_EQ(packed.buildNumber(), QStringLiteral("828"));

    const AppPackageInfo failed
        = test::runTask(AppPackageInfo::load([]() -> QByteArray { throw std::runtime_error("no asset"); }));
    EXPECT_EQ(failed.appName(), QStringLiteral("Quorvell"));
    EXPECT_EQ(failed.version(), QStringLiteral("1.9.2")); // build settings still apply
    EXPECT_EQ(failed.buildNumber(), QStringLiteral("828"));

    const AppPackageInfo named
        = test::runTask(AppPackageInfo::load([] { return QByteArray("name: my_fork\nversion: 0.1.0+3\n"); }));
    EXPECT_EQ(named.appName(), QStringLiteral("My Fork"));
}

TEST(AppPackageInfo, BuildNumberAsInteger)
{
    EXPECT_EQ(AppPackageInfo::appBuildNumber(), 828);
    EXPECT_EQ(AppPackageInfo::buildNumberFromEnv(), QStringLiteral("828"));
    EXPECT_EQ(AppPackageInfo::buildNumberValue(QStringLiteral("rc7")), 7);
    EXPECT_EQ(AppPackageInfo::buildNumberValue(QStringLiteral(" 12b ")), 0);
    EXPECT_EQ(AppPackageInfo::buildNumberValue(QString()), 0);
    EXPECT_EQ(AppPackageInfo::_normalizeValue(QStringLiteral("  ")), std::nullopt);
}

} // namespace
} // namespace quorvell
