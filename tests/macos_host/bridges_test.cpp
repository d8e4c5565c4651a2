#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "clipboard_guard_bridge.h"
#include "core/scheduler.h"
#include "main_window.h"
#include "support/coro_test.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalBlocker>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

ChannelResult call(ChannelBus& bus, const char* channel, const char* method, ChannelValue args = {})
{
    return runTask(bus.invokeMethod(ChannelSide::host, channel, method, std::move(args)));
}

class HostBridges : public ::testing::Test {
protected:
    HostBridges() { window.attachBridges(bus, scheduler); }
    ManualScheduler scheduler;
    ChannelBus bus;
    MainWindow window;
};

} // namespace

// All fourteen host channels are answered when attachBridges returns, in
// the host's order; the channels without a handler answer "no handler".
TEST_F(HostBridges, AttachedInOrderAndTheRestHaveNoHandler)
{
    namespace ch = host_channels;
    EXPECT_EQ(bus.eventChannels(), QStringList{ch::kPowerState});
    const QStringList methodChannels{ch::kTranslate, ch::kUpdates, ch::kClipboardGuard, ch::kSpeechTranscribe,
        ch::kScreenPrivacy, ch::kChildWindow, ch::kImagePrep, ch::kMusicTags, ch::kAudioTest, ch::kPdfRender,
        ch::kLoginItem, ch::kDockBadge, ch::kGlobalHotkey};
    EXPECT_EQ(bus.methodChannels(ChannelSide::host), methodChannels);
    for (const char* channel : ch::kWithoutHandler) {
        SCOPED_TRACE(channel);
        EXPECT_TRUE(call(bus, channel, "cancel", ChannelMap{{"convoId", "x"}}).isNoHandler());
    }
    // An unknown method of an attached bridge is "not implemented" instead
    // (the PDF bridge checks its "path" first, the child windows their id).
    for (const QString& channel : methodChannels) {
        SCOPED_TRACE(channel.toStdString());
        const ChannelMap args{{"path", "/nonexistent"}};
        const auto r = runTask(bus.invokeMethod(ChannelSide::host, channel, "noSuchMethod", args));
        if (channel == QLatin1String(ch::kChildWindow)) {
            EXPECT_EQ(r.error.code, QStringLiteral("bad_args"));
        } else {
            EXPECT_TRUE(r.isNotImplemented());
        }
    }
}

TEST_F(HostBridges, UpdaterIsNotConfigured)
{
    auto status = call(bus, host_channels::kUpdates, "status");
    ASSERT_TRUE(status.isSuccess());
    const auto& map = *status.value.map();
    EXPECT_EQ(map.keys(), (std::vector<QString>{"configured", "hasFeed", "hasKey", "error"}));
    EXPECT_FALSE(map.boolOr("configured", true));
    const QString why = *map.text("error");
    for (const char* method : {"probe", "check"}) {
        auto r = call(bus, host_channels::kUpdates, method);
        ASSERT_TRUE(r.isError()) << method;
        EXPECT_EQ(r.error, (ChannelError{"not_configured", why, {}}));
    }
}

TEST_F(HostBridges, TranslationAnswersItsUnsupportedResults)
{
    struct Case {
        const char* name;
        const char* method;
        ChannelValue args;
        ChannelResult::Kind kind;
        ChannelValue value;
        const char* code;
    };
    const ChannelMap full{{"text", "Hallo"}, {"source", "de"}, {"target", "en"}};
    const Case cases[] = {
        {"detect", "detect", ChannelMap{{"text", "Hello there"}}, ChannelResult::Kind::success, ChannelList{}, ""},
        {"detect without arguments", "detect", {}, ChannelResult::Kind::success, ChannelList{}, ""},
        {"valid translate", "translate", full, ChannelResult::Kind::error, {}, "unsupported_os"},
        {"blank text", "translate", ChannelMap{{"text", " \n"}, {"source", "de"}, {"target", "en"}},
            ChannelResult::Kind::error, {}, "bad_args"},
        {"text not a text", "translate", ChannelMap{{"text", 5}, {"source", "de"}, {"target", "en"}},
            ChannelResult::Kind::error, {}, "bad_args"},
        {"missing target", "translate", ChannelMap{{"text", "x"}, {"source", "de"}}, ChannelResult::Kind::error, {},
            "bad_args"},
        {"no arguments", "translate", {}, ChannelResult::Kind::error, {}, "bad_args"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(bus, host_channels::kTranslate, c.method, c.args);
        EXPECT_EQ(r.kind, c.kind);
        if (r.isSuccess()) {
            EXPECT_EQ(r.value, c.value);
        } else {
            EXPECT_EQ(r.error, (ChannelError{c.code, std::nullopt, {}}));
        }
    }
}

TEST_F(HostBridges, SpeechAndScreenPrivacyRefuse)
{
    const ChannelMap ok{{"path", "/tmp/a.wav"}, {"language", "ru"}};
    EXPECT_EQ(call(bus, host_channels::kSpeechTranscribe, "supports", ChannelMap{{"language", "en"}}).value,
        ChannelValue(false));
    EXPECT_EQ(call(bus, host_channels::kSpeechTranscribe, "transcribe", ok).value, ChannelValue("mac: no recognizer"));
    // Incomplete arguments give the empty success.
    for (const ChannelValue& args : {ChannelValue(), ChannelValue(ChannelMap{{"path", "/a.wav"}}),
             ChannelValue(ChannelMap{{"path", "/a.wav"}, {"language", ""}}),
             ChannelValue(ChannelMap{{"path", 1}, {"language", "en"}})}) {
        SCOPED_TRACE(args.debugText().toStdString());
        auto r = call(bus, host_channels::kSpeechTranscribe, "transcribe", args);
        EXPECT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value.isNull());
    }
    // No way to keep windows out of captures here: never "applied".
    EXPECT_EQ(call(bus, host_channels::kScreenPrivacy, "setEnabled", ChannelMap{{"enabled", true}}).value,
        ChannelValue(false));
    EXPECT_EQ(call(bus, host_channels::kScreenPrivacy, "setEnabled").value, ChannelValue(false));
}

TEST_F(HostBridges, ClipboardChangeCountGrowsWithEveryCopy)
{
    auto count = [&] { return *call(bus, host_channels::kClipboardGuard, "changeCount").value.toInteger(); };
    QGuiApplication::clipboard()->setText(QStringLiteral("secret-1"));
    const int64_t a = count();
    EXPECT_EQ(count(), a); // nothing copied in between
    QGuiApplication::clipboard()->setText(QStringLiteral("secret-2"));
    const int64_t b = count();
    EXPECT_GT(b, a);
    EXPECT_EQ(count(), b);
}

// A change whose clipboard signal never came is still counted at the next
// poll, by the content hash.
TEST(ClipboardGuardBridge, CountsAChangeWithoutItsSignal)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("first"));
    ClipboardGuardBridge bridge(clipboard);
    const int64_t a = bridge.changeCount();
    {
        const QSignalBlocker blocker(clipboard);
        clipboard->setText(QStringLiteral("second"));
    }
    EXPECT_EQ(bridge.changeCount(), a + 1);
    EXPECT_EQ(bridge.changeCount(), a + 1);
}

// The host has the window take the guard's first hash once the first frame
// and the controller's start no longer wait for it, so a change made after
// that and before the first poll is still counted.
TEST(ClipboardGuardBridge, FirstHashIsTakenWhenTheHostFinishesItsStart)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before the window"));
    ManualScheduler scheduler;
    ChannelBus bus;
    MainWindow window;
    window.attachBridges(bus, scheduler);
    window.finishBridgeSetUp();
    {
        const QSignalBlocker blocker(clipboard);
        clipboard->setText(QStringLiteral("after the start"));
    }
    EXPECT_EQ(*call(bus, host_channels::kClipboardGuard, "changeCount").value.toInteger(), 1);
}
