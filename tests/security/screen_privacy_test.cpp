#include "security/screen_privacy.h"

#include "security_test_support.h"

namespace quorvell::test {
namespace {

// A host handler that answers what it is told to.
class ScriptedBridge final : public ScreenPrivacyBridge {
public:
    std::function<Answer()> next;
    QString lastMethod;
    QVariantMap lastArgs;
    QCoro::Task<Answer> handle(QString method, QVariantMap arguments) override
    {
        lastMethod = method;
        lastArgs = arguments;
        co_return next();
    }
};

class ScreenPrivacyTest : public RuntimeTest { };

TEST_F(ScreenPrivacyTest, NoHandlerAnswersFalse)
{
    EXPECT_FALSE(drive(ScreenPrivacy::apply(ctx, true)));
    EXPECT_FALSE(drive(ScreenPrivacy::apply(ctx, false)));
}

TEST_F(ScreenPrivacyTest, LinuxCannotHideWindowsFromCapture)
{
    auto bridge = std::make_shared<LinuxScreenPrivacyBridge>();
    ScreenPrivacy::installBridge(ctx, bridge);
    EXPECT_FALSE(drive(ScreenPrivacy::apply(ctx, true)));
    EXPECT_TRUE(bridge->requested());
    const auto other = drive(bridge->handle(QStringLiteral("other"), {}));
    EXPECT_FALSE(other.implemented);
}

TEST_F(ScreenPrivacyTest, AnswersTable)
{
    auto bridge = std::make_shared<ScriptedBridge>();
    ScreenPrivacy::installBridge(ctx, bridge);
    using Answer = ScreenPrivacyBridge::Answer;
    const std::pair<std::function<Answer()>, bool> cases[] = {
        {[] {
             return Answer{true, QVariant(true)};
         },
            true},
        {[] {
             return Answer{true, QVariant(false)};
         },
            false},
        {[] {
             return Answer{true, QVariant()};
         },
            false},
        {[] {
             return Answer{false, QVariant()};
         },
            false},
        {[]() -> Answer { throw HostPlatformError(QStringLiteral("denied")); }, false},
    };
    for (const auto& [answer, expected] : cases) {
        bridge->next = answer;
        EXPECT_EQ(drive(ScreenPrivacy::apply(ctx, true)), expected);
    }
    EXPECT_EQ(bridge->lastMethod, QStringLiteral("setEnabled"));
    EXPECT_EQ(bridge->lastArgs, (QVariantMap{{QStringLiteral("enabled"), true}}));

    bridge->next = []() -> Answer { throw std::logic_error("bug"); };
    EXPECT_THROW(drive(ScreenPrivacy::apply(ctx, false)), std::logic_error);
}

TEST(ScreenPrivacyBridgeArgs, EnabledArgument)
{
    EXPECT_TRUE(ScreenPrivacyBridge::enabledArgument({{QStringLiteral("enabled"), true}}));
    EXPECT_FALSE(ScreenPrivacyBridge::enabledArgument({{QStringLiteral("enabled"), QStringLiteral("true")}}));
    EXPECT_FALSE(ScreenPrivacyBridge::enabledArgument({{QStringLiteral("enabled"), 1}}));
    EXPECT_FALSE(ScreenPrivacyBridge::enabledArgument({}));
}

} // namespace
} // namespace quorvell::test
