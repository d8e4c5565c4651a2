#include "audio_test_bridge.h"

#include "channels/host_channels.h"

#include <QPointer>
#include <QtEndian>

#include <cmath>

namespace {

QString trimBlanks(const QString& text)
{
    int start = 0;
    int end = int(text.size());
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start])) {
        ++start;
    }
    while (end > start && blank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

} // namespace

std::variant<WavSound, QString> parseWav(const QByteArray& bytes)
{
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        return QStringLiteral("The data is not a RIFF/WAVE audio file.");
    }
    std::optional<PcmFormat> format;
    int blockAlign = 0;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const qint64 size = u32(at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > bytes.size()) {
                return QStringLiteral("The audio file's format chunk is incomplete.");
            }
            quint16 tag = u16(body);
            const int channels = u16(body + 2);
            const int rate = int(u32(body + 4));
            blockAlign = u16(body + 12);
            const int bits = u16(body + 14);
            if (tag == 0xFFFE && size >= 40 && body + 26 <= bytes.size()) {
                tag = u16(body + 24); // the sub-format's first two bytes
            }
            PcmFormat f;
            f.channels = channels;
            f.sampleRate = rate;
            if (tag == 1 && bits == 8) {
                f.sample = PcmFormat::Sample::uint8;
            } else if (tag == 1 && bits == 16) {
                f.sample = PcmFormat::Sample::int16;
            } else if (tag == 1 && bits == 32) {
                f.sample = PcmFormat::Sample::int32;
            } else if (tag == 3 && bits == 32) {
                f.sample = PcmFormat::Sample::float32;
            } else {
                return QStringLiteral("The audio file's sample format is not supported.");
            }
            if (channels <= 0 || rate <= 0 || blockAlign != channels * bits / 8) {
                return QStringLiteral("The audio file's format chunk is invalid.");
            }
            format = f;
        } else if (id == "data") {
            if (!format) {
                return QStringLiteral("The audio file has no format chunk before its data.");
            }
            const qsizetype available = std::min<qint64>(size, bytes.size() - body);
            const qsizetype whole = available - available % blockAlign;
            WavSound sound;
            sound.format = *format;
            sound.pcm = bytes.mid(body, whole);
            const double seconds = double(whole / blockAlign) / format->sampleRate;
            sound.durationMs = std::llround(seconds * 1000.0);
            return sound;
        }
        at = body + size + (size & 1);
    }
    return QStringLiteral("The audio file has no data chunk.");
}

bool isSystemDefaultAudioOutput(const QString& deviceId)
{
    const QString id = trimBlanks(deviceId);
    return id.isEmpty() || id.toLower() == QLatin1String("default");
}

std::optional<size_t> chooseAudioOutput(
    const std::vector<AudioOutputRecord>& outputs, const QString& deviceId, const QString& label)
{
    const QString id = trimBlanks(deviceId);
    const QString name = trimBlanks(label);
    std::optional<size_t> byLabel;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!id.isEmpty() && outputs[i].id == id) {
            return i;
        }
        if (!byLabel && !name.isEmpty() && outputs[i].name == name) {
            byLabel = i;
        }
    }
    return byLabel;
}

AudioTestBridge::AudioTestBridge(std::shared_ptr<MediaModule> media, QObject* parent)
    : QObject(parent)
    , _media(std::move(media))
{
}

AudioTestBridge::~AudioTestBridge()
{
    stop();
}

void AudioTestBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<AudioTestBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kAudioTest,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            const bool play = call.method == QLatin1String("play");
            if (!play && call.method != QLatin1String("stop")) {
                reply.notImplemented();
            } else if (!self) {
                reply.success();
            } else if (play) {
                self->play(call, reply);
            } else {
                self->stop();
                reply.success();
            }
        });
}

void AudioTestBridge::play(const quorvell::MethodCall& call, const quorvell::ReplySink& reply)
{
    const quorvell::ChannelValue* wav = call.args().find(QStringLiteral("wav"));
    if (!call.arguments.isMap() || wav == nullptr || !wav->isBytes()) {
        reply.error(QStringLiteral("bad_args"), QStringLiteral("wav is required"));
        return; // the sound already playing goes on
    }
    stop();
    const QString deviceId = call.args().textOr(QStringLiteral("deviceId"), QString());
    const QString label = call.args().textOr(QStringLiteral("label"), QString());
    auto parsed = parseWav(*wav->toBytes());
    if (auto* why = std::get_if<QString>(&parsed)) {
        reply.error(QStringLiteral("play_failed"), *why);
        return;
    }
    WavSound sound = std::get<WavSound>(std::move(parsed));

    const MediaCodecs* codecs = nullptr;
    try {
        codecs = &_media->codecs();
    } catch (const MediaModuleUnavailable& e) {
        reply.error(QString::fromLatin1(kMediaUnavailable), QString::fromStdString(e.what()));
        return;
    }
    QString outputId; // the default output
    bool targeted = true;
    if (!isSystemDefaultAudioOutput(deviceId)) {
        const std::vector<AudioOutputRecord> outputs = codecs->audioOutputs();
        if (const auto chosen = chooseAudioOutput(outputs, deviceId, label)) {
            outputId = outputs[*chosen].id;
        } else {
            targeted = false; // the default output, and the caller is told so
        }
    }
    auto player = codecs->play(outputId, sound.format, sound.pcm);
    if (!player) {
        reply.error(QStringLiteral("play_failed"));
        return;
    }
    _player = std::move(player);
    reply.success(quorvell::ChannelMap{{"targeted", targeted}, {"durationMs", sound.durationMs}});
}

void AudioTestBridge::stop()
{
    if (_player) {
        _player->stop();
    }
    _player.reset();
}
