#include "audio_test_bridge.h"
#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "support/coro_test.h"

#include <QtEndian>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

ChannelResult callAudioTest(ChannelBus& bus, const char* method, ChannelValue args = {})
{
    return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kAudioTest, method, std::move(args)));
}

QByteArray le(quint32 v, int bytes)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b.left(bytes);
}

// A WAV file: format tag, channels, rate, bits, and `frames` frames of silence;
// `extra` chunks go before the data.
QByteArray wavBytes(int tag, int channels, int rate, int bits, int frames, const QByteArray& extra = {})
{
    const int align = channels * bits / 8;
    const QByteArray fmt
        = le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * align, 4) + le(align, 2) + le(bits, 2);
    const QByteArray data(frames * align, '\0');
    const QByteArray body
        = "WAVE" + QByteArray("fmt ") + le(16, 4) + fmt + extra + "data" + le(quint32(data.size()), 4) + data;
    return "RIFF" + le(quint32(body.size()), 4) + body;
}

} // namespace

TEST(AudioTestBridge, ReadsPcmWavFiles)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        PcmFormat::Sample format;
        int64_t durationMs;
    };
    const QByteArray listChunk = "LIST" + le(3, 4) + QByteArray("abc\0", 4); // odd size, padded
    const Case cases[] = {
        {"16-bit mono, 1.0625 s", wavBytes(1, 1, 16000, 16, 17000), PcmFormat::Sample::int16, 1063},
        {"8-bit", wavBytes(1, 1, 8000, 8, 4000), PcmFormat::Sample::uint8, 500},
        {"float stereo", wavBytes(3, 2, 48000, 32, 480), PcmFormat::Sample::float32, 10},
        {"chunk before data", wavBytes(1, 1, 16000, 16, 1600, listChunk), PcmFormat::Sample::int16, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseWav(c.bytes);
        ASSERT_TRUE(std::holds_alternative<WavSound>(parsed)) << std::get<QString>(parsed).toStdString();
        const auto& sound = std::get<WavSound>(parsed);
        EXPECT_EQ(sound.format.sample, c.format);
        EXPECT_EQ(sound.durationMs, c.durationMs);
    }
    const QByteArray good = wavBytes(1, 1, 16000, 16, 100);
    const std::pair<const char*, QByteArray> bad[] = {
        {"not RIFF", QByteArray("ID3\x03 not a wave file at all")},
        {"empty", QByteArray()},
        {"24-bit", wavBytes(1, 1, 16000, 24, 100)},
        {"compressed", wavBytes(2, 1, 16000, 4, 100)},
        {"no data chunk", good.left(36)},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        const auto parsed = parseWav(bytes);
        ASSERT_TRUE(std::holds_alternative<QString>(parsed));
        EXPECT_FALSE(std::get<QString>(parsed).isEmpty());
    }
}

TEST(AudioTestBridge, ChoosesTheOutput)
{
    for (const char* id : {"", "default", "  Default\t", "DEFAULT"}) {
        EXPECT_TRUE(isSystemDefaultAudioOutput(QString::fromLatin1(id))) << id;
    }
    for (const char* id : {"alsa_output.usb", "defaults", "\ndefault"}) {
        EXPECT_FALSE(isSystemDefaultAudioOutput(QString::fromLatin1(id))) << id;
    }
    const std::vector<AudioOutputRecord> outputs = {
        {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio"},
        {"alsa_output.usb-headset", "Headset"},
        {"bluez_output.AA_BB", "Headset"},
    };
    struct Case {
        const char* id;
        const char* label;
        std::optional<size_t> chosen;
    };
    const Case cases[] = {
        {"alsa_output.usb-headset", "", 1},
        {" bluez_output.AA_BB\t", "", 2},
        {"nothing-like-it", "Headset", 1}, // the first of the same name
        {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Headset", 0}, // the id wins over the label
        {"", " Built-in Audio ", 0},
        {"nothing-like-it", "headset", std::nullopt}, // names are case-sensitive
        {"nothing-like-it", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(chooseAudioOutput(outputs, QString::fromLatin1(c.id), QString::fromLatin1(c.label)), c.chosen);
    }
    EXPECT_EQ(chooseAudioOutput({}, QStringLiteral("x"), QStringLiteral("Headset")), std::nullopt);
}

TEST(AudioTestBridge, ChannelContract)
{
    ChannelBus bus;
    auto media = std::make_shared<MediaModule>(MediaModule::programFolder());
    AudioTestBridge bridge(media);
    bridge.attach(bus);
    const ChannelError wavRequired{"bad_args", QStringLiteral("wav is required"), {}};
    for (const ChannelValue& args : {ChannelValue(), ChannelValue(ChannelMap{{"deviceId", "default"}}),
             ChannelValue(ChannelMap{{"wav", "RIFF as text"}})}) {
        SCOPED_TRACE(args.debugText().toStdString());
        EXPECT_EQ(callAudioTest(bus, "play", args).error, wavRequired);
    }
    const auto garbage = callAudioTest(bus, "play", ChannelMap{{"wav", QByteArray("not a sound")}});
    ASSERT_TRUE(garbage.isError());
    EXPECT_EQ(garbage.error.code, QStringLiteral("play_failed"));
    EXPECT_FALSE(garbage.error.message.value_or(QString()).isEmpty());

    const auto played
        = callAudioTest(bus, "play", ChannelMap{{"wav", wavBytes(1, 1, 16000, 16, 17000)}, {"deviceId", " default "}});
    if (media->codecs().audioOutputs().empty()) {
        // No sound device: the player cannot start.
        EXPECT_EQ(played.error, (ChannelError{"play_failed", std::nullopt, {}}));
    } else {
        ASSERT_TRUE(played.isSuccess());
        EXPECT_EQ(played.value, ChannelValue(ChannelMap{{"targeted", true}, {"durationMs", 1063}}));
        const auto elsewhere = callAudioTest(bus, "play",
            ChannelMap{{"wav", wavBytes(1, 1, 16000, 16, 1600)}, {"deviceId", "no-such-output"}, {"label", "?"}});
        ASSERT_TRUE(elsewhere.isSuccess());
        EXPECT_EQ(elsewhere.value.map()->boolOr(QStringLiteral("targeted"), true), false);
    }
    for (int i = 0; i < 2; ++i) { // with and without a sound playing
        const auto stopped = callAudioTest(bus, "stop");
        EXPECT_TRUE(stopped.isSuccess());
        EXPECT_TRUE(stopped.value.isNull());
    }
    EXPECT_TRUE(callAudioTest(bus, "pause").isNotImplemented());
}
