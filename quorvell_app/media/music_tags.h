#pragma once

// Title and artist of audio files sent as music. The program reads tags
// through the host's reader (TagLib in the media codec module, loaded on
// first use) over the "quorvell/music_tags" channel, so the application
// library links no tag library of its own.

#include "models/payload_events_v1.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace quorvell {

class ChannelBus;
class Scheduler;

struct MusicTags {
    std::optional<QString> title;
    std::optional<QString> artist;
    bool operator==(const MusicTags&) const = default;
};

std::optional<QString> normalizeMusicLabel(const std::optional<QString>& text);
std::optional<QString> taggedMusicArtist(const AttachmentEventV1& event);
// Absent when the title only repeats the file name.
std::optional<QString> taggedMusicTitle(const AttachmentEventV1& event);

class MusicTagReader {
public:
    static constexpr int64_t kSystemReadTimeoutMs = 5'000;

    MusicTagReader(ChannelBus& bus, Scheduler& scheduler);
    QCoro::Task<std::optional<MusicTags>> read(QString path);
    static std::optional<MusicTags> _tags(const std::optional<QString>& title, const std::optional<QString>& artist);

private:
    ChannelBus& _bus;
    Scheduler& _scheduler;
};

} // namespace quorvell
