#include "music_tags_bridge.h"

#include "channels/host_channels.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

namespace {

std::optional<QString> firstText(const TagLib::PropertyMap& properties, const char* key)
{
    const auto it = properties.find(key);
    if (it == properties.end()) {
        return std::nullopt;
    }
    for (const TagLib::String& value : it->second) {
        const QString text = QString::fromStdString(value.to8Bit(true)).trimmed();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return std::nullopt;
}

} // namespace

MusicTags readMusicTags(const QString& path)
{
    if (!QFileInfo(path).isFile()) {
        return {};
    }
    const QByteArray encoded = QFile::encodeName(path);
    TagLib::FileRef file(encoded.constData(), false);
    if (file.isNull() || file.file() == nullptr) {
        return {};
    }
    const TagLib::PropertyMap properties = file.file()->properties();
    return {firstText(properties, "TITLE"), firstText(properties, "ARTIST")};
}

MusicTagsBridge::MusicTagsBridge(QObject* parent)
    : QObject(parent)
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
            self->_workers.start([reply, path = *path] {
                const MusicTags tags = readMusicTags(path);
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
