#include "media/music_tags.h"

#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "core/async.h"

#include <QRegularExpression>

namespace quorvell {

std::optional<QString> normalizeMusicLabel(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    QString label = *text;
    label.replace(kSpaces, QStringLiteral(" "));
    label = label.trimmed();
    if (label.isEmpty()) {
        return std::nullopt;
    }
    return label;
}

std::optional<QString> taggedMusicArtist(const AttachmentEventV1& event)
{
    return normalizeMusicLabel(event.musicArtist);
}

std::optional<QString> taggedMusicTitle(const AttachmentEventV1& event)
{
    const auto title = normalizeMusicLabel(event.musicTitle);
    if (!title) {
        return std::nullopt;
    }
    const auto file = normalizeMusicLabel(event.filename);
    if (!file || file->toLower() != title->toLower()) {
        return title;
    }
    return std::nullopt;
}

std::optional<MusicTags> MusicTagReader::_tags(
    const std::optional<QString>& title, const std::optional<QString>& artist)
{
    MusicTags tags{normalizeMusicLabel(title), normalizeMusicLabel(artist)};
    if (!tags.title && !tags.artist) {
        return std::nullopt;
    }
    return tags;
}

MusicTagReader::MusicTagReader(ChannelBus& bus, Scheduler& scheduler)
    : _bus(bus)
    , _scheduler(scheduler)
{
}

QCoro::Task<std::optional<MusicTags>> MusicTagReader::read(QString path)
{
    if (path.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    ChannelMap args;
    args.insert(QStringLiteral("path"), path);
    const auto result = co_await awaitWithTimeout(_scheduler,
        _bus.invokeMethod(ChannelSide::host, QString::fromLatin1(host_channels::kMusicTags), QStringLiteral("read"),
            ChannelValue(args)),
        kSystemReadTimeoutMs);
    if (!result || !result->isSuccess()) {
        co_return std::nullopt;
    }
    const ChannelMap* map = result->value.map();
    if (!map) {
        co_return std::nullopt;
    }
    auto field = [map](const char* key) -> std::optional<std::optional<QString>> {
        const ChannelValue* v = map->find(QLatin1String(key));
        if (!v || v->isNull()) {
            return std::optional<QString>();
        }
        if (!v->isText()) {
            return std::nullopt; // wrong shape
        }
        return map->text(QLatin1String(key));
    };
    const auto title = field("title");
    const auto artist = field("artist");
    if (!title || !artist) {
        co_return std::nullopt;
    }
    co_return _tags(*title, *artist);
}

} // namespace quorvell
