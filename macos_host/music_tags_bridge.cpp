#include "music_tags_bridge.h"

#include "channels/host_channels.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace {

// The first value that is not blank after trimming.
std::optional<QString> firstText(const QStringList& values)
{
    for (const QString& value : values) {
        const QString text = value.trimmed();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return std::nullopt;
}

} // namespace

MusicTags readMusicTags(MediaModule& media, const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        return {};
    }
    const QHash<QString, QStringList> tags = media.codecs().tags(path);
    return {firstText(tags.value(QStringLiteral("TITLE"))), firstText(tags.value(QStringLiteral("ARTIST")))};
}

MusicTagsBridge::MusicTagsBridge(std::shared_ptr<MediaModule> media, QObject* parent)
    : QObject(parent)
    , _media(std::move(media))
{
    _workers.setMaxThreadCount(2);
    _workers.setObjectName(QStringLiteral("quorvell.music_tags"));
}

MusicTagsBridge::~MusicTagsBridge()
{
    _workers.waitForDone();
}

void MusicTagsBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<MusicTagsBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kMusicTags,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (call.method != QLatin1String("read")) {
                reply.notImplemented();
                return;
            }
            const auto path = call.args().text(QStringLiteral("path"));
            if (!call.arguments.isMap() || !path || path->isEmpty()) {
                reply.error(QStringLiteral("bad_args"));
                return;
            }
            if (!self) {
                reply.success();
                return;
            }
            self->_workers.start([reply, media = self->_media, path = *path] {
                MusicTags tags;
                try {
                    tags = readMusicTags(*media, path);
                } catch (const MediaModuleUnavailable& e) {
                    reply.error(QString::fromLatin1(kMediaUnavailable), QString::fromStdString(e.what()));
                    return;
                }
                quorvell::ChannelMap map;
                if (tags.title) {
                    map.insert(QStringLiteral("title"), *tags.title);
                }
                if (tags.artist) {
                    map.insert(QStringLiteral("artist"), *tags.artist);
                }
                reply.success(map.empty() ? quorvell::ChannelValue() : quorvell::ChannelValue(map));
            });
        });
}
