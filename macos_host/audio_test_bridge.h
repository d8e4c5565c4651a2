#pragma once

#include "channels/channel_bus.h"
#include "media_module.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

// A PCM sound read from the bytes of a WAV file.
struct WavSound {
    PcmFormat format;
    QByteArray pcm;
    int64_t durationMs = 0; // rounded to the nearest, halves away from zero
};

// Reads a RIFF/WAVE file of integer PCM (8, 16 or 32 bits) or 32-bit float
// samples; otherwise the reason, in English.
std::variant<WavSound, QString> parseWav(const QByteArray& bytes);

// Whether an output identifier means the system's default output: empty, or
// "default" in any case, once blanks and tabs are trimmed.
bool isSystemDefaultAudioOutput(const QString& deviceId);

// The output a request means: the first whose id equals the trimmed
// identifier, else the first whose name equals the trimmed, non-empty label
// exactly (case-sensitive). Nothing when neither matches.
std::optional<size_t> chooseAudioOutput(
    const std::vector<AudioOutputRecord>& outputs, const QString& deviceId, const QString& label);

// "quorvell/audio_test": plays a test sound on a chosen output with Qt
// Multimedia (in the media module). One sound at a time; "stop" ends it.
// Without the media module, "play" answers the error kMediaUnavailable.
class AudioTestBridge final : public QObject {
    Q_OBJECT
public:
    explicit AudioTestBridge(std::shared_ptr<MediaModule> media, QObject* parent = nullptr);
    ~AudioTestBridge() override;
    void attach(quorvell::ChannelBus& bus);

    void play(const quorvell::MethodCall& call, const quorvell::ReplySink& reply);
    void stop();

private:
    std::shared_ptr<MediaModule> _media;
    std::unique_ptr<MediaSoundPlayback> _player;
};
