#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "music_tags_bridge.h"
#include "support/coro_test.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

ChannelResult callMusicTags(ChannelBus& bus, const char* method, ChannelValue args = {})
{
    return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kMusicTags, method, std::move(args)));
}

QByteArray littleEndian(quint32 v, int bytes)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b.left(bytes);
}

// A short 16-bit mono WAV file of silence.
QByteArray silentWav(int samples)
{
    const QByteArray data(samples * 2, '\0');
    QByteArray fmt = littleEndian(1, 2) + littleEndian(1, 2) + littleEndian(8000, 4) + littleEndian(16000, 4)
        + littleEndian(2, 2) + littleEndian(16, 2);
    QByteArray body
        = "WAVE" + QByteArray("fmt ") + littleEndian(16, 4) + fmt + "data" + littleEndian(data.size(), 4) + data;
    return "RIFF" + littleEndian(quint32(body.size()), 4) + body;
}

// A WAV file whose tags TagLib writes: each key with the values given.
QString taggedWav(const QTemporaryDir& dir, const char* name,
    const std::vector<std::pair<const char*, std::vector<const char*>>>& tags)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(silentWav(800));
    file.close();
    if (tags.empty()) {
        return path;
    }
    TagLib::RIFF::WAV::File wav(QFile::encodeName(path).constData());
    EXPECT_TRUE(wav.isValid());
    TagLib::PropertyMap properties;
    for (const auto& [key, values] : tags) {
        TagLib::StringList list;
        for (const char* v : values) {
            list.append(TagLib::String(v, TagLib::String::UTF8));
        }
        properties.insert(key, list);
    }
    wav.setProperties(properties);
    EXPECT_TRUE(wav.save());
    return path;
}

} // namespace

TEST(MusicTagsBridge, ChannelContract)
{
    QTemporaryDir dir;
    const QString both = taggedWav(dir, "both.wav", {{"TITLE", {"  Night Drive \n"}}, {"ARTIST", {"Møller"}}});
    const QString titleOnly = taggedWav(dir, "title.wav", {{"TITLE", {"Only a title"}}});
    const QString blankFirst = taggedWav(dir, "blank.wav", {{"TITLE", {" \t ", "Second title"}}, {"ARTIST", {"  "}}});
    const QString none = taggedWav(dir, "none.wav", {});
    const QString notAudio = dir.filePath(QStringLiteral("notes.mp3"));
    {
        QFile file(notAudio);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("plain text, not audio");
    }

    ChannelBus bus;
    MusicTagsBridge bridge(std::make_shared<MediaModule>(MediaModule::programFolder()));
    bridge.attach(bus);
    struct Case {
        const char* name;
        const char* method;
        ChannelValue args;
        ChannelResult::Kind kind;
        ChannelValue value;
    };
    const Case cases[] = {
        {"title and artist", "read", ChannelMap{{"path", both}}, ChannelResult::Kind::success,
            ChannelMap{{"title", "Night Drive"}, {"artist", QString::fromUtf8("Møller")}}},
        {"title only", "read", ChannelMap{{"path", titleOnly}}, ChannelResult::Kind::success,
            ChannelMap{{"title", "Only a title"}}},
        {"blank first title", "read", ChannelMap{{"path", blankFirst}}, ChannelResult::Kind::success,
            ChannelMap{{"title", "Second title"}}},
        {"no tags: empty success", "read", ChannelMap{{"path", none}}, ChannelResult::Kind::success, {}},
        {"not audio", "read", ChannelMap{{"path", notAudio}}, ChannelResult::Kind::success, {}},
        {"missing file", "read", ChannelMap{{"path", dir.filePath("gone.flac")}}, ChannelResult::Kind::success, {}},
        {"empty path", "read", ChannelMap{{"path", ""}}, ChannelResult::Kind::error, {}},
        {"path not a text", "read", ChannelMap{{"path", 7}}, ChannelResult::Kind::error, {}},
        {"no arguments", "read", {}, ChannelResult::Kind::error, {}},
        {"other method", "write", {}, ChannelResult::Kind::notImplemented, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = callMusicTags(bus, c.method, c.args);
        EXPECT_EQ(r.kind, c.kind);
        if (r.isSuccess()) {
            EXPECT_EQ(r.value, c.value) << r.value.debugText().toStdString();
        } else if (r.isError()) {
            EXPECT_EQ(r.error, (ChannelError{"bad_args", std::nullopt, {}}));
        }
    }
}
