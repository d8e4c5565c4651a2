#pragma once

#include "channels/channel_bus.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <optional>

struct MusicTags {
    std::optional<QString> title;
    std::optional<QString> artist;
};

// The title and artist of an audio file, read with TagLib from the file's own
// tag format: for each, the first value that is not blank after trimming.
// Nothing found, or a file TagLib cannot open, gives both empty.
MusicTags readMusicTags(const QString& path);

// "quorvell/music_tags": "read" on worker threads; several reads may run at
// once (the bridge holds no state they share).
class MusicTagsBridge final : public QObject {
    Q_OBJECT
public:
    explicit MusicTagsBridge(QObject* parent = nullptr);
    ~MusicTagsBridge() override;
    void attach(quorvell::ChannelBus& bus);

private:
    QThreadPool _workers;
};
