#pragma once

#include "channels/channel_bus.h"
#include "media_module.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>

struct MusicTags {
    std::optional<QString> title;
    std::optional<QString> artist;
};

// The title and artist of an audio file, read with TagLib from the file's own
// tag format: for each, the first value that is not blank after trimming.
// Nothing found, or a file TagLib cannot open, gives both empty. For an
// existing file without the media module, throws MediaModuleUnavailable.
MusicTags readMusicTags(MediaModule& media, const QString& path);

// "quorvell/music_tags": "read" on worker threads; several reads may run at
// once (the bridge holds no state they share). Without the media module,
// the error kMediaUnavailable.
class MusicTagsBridge final : public QObject {
    Q_OBJECT
public:
    explicit MusicTagsBridge(std::shared_ptr<MediaModule> media, QObject* parent = nullptr);
    ~MusicTagsBridge() override;
    void attach(quorvell::ChannelBus& bus);

private:
    std::shared_ptr<MediaModule> _media;
    QThreadPool _workers;
};
