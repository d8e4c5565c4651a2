// The media module: the codecs behind the media bridges, built as
// libquorvell_media.so and loaded by MediaModule on first use. Only
// quorvell_media_codecs is exported.
#include "media_module.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QMediaDevices>

#include <libheif/heif.h>
#include <poppler-qt6.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <chrono>

namespace {

struct HeifFree {
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
};
using HeifContext = std::unique_ptr<heif_context, HeifFree>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifFree>;
using HeifImage = std::unique_ptr<heif_image, HeifFree>;

int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool pastDeadline(const QVariant& deadlineMs)
{
    return steadyNowMs() >= deadlineMs.toLongLong();
}

// Poppler reports every oddity of a damaged file on standard error; a file
// it cannot open already answers nothing, so the messages are dropped.
void dropPopplerMessage(const QString&, const QVariant&)
{
}

class PopplerDocument final : public MediaPdfDocument {
public:
    explicit PopplerDocument(std::unique_ptr<Poppler::Document> document)
        : _document(std::move(document))
    {
        _document->setRenderHint(Poppler::Document::Antialiasing);
        _document->setRenderHint(Poppler::Document::TextAntialiasing);
    }

    int pageCount() const override { return _document->numPages(); }

    std::optional<QSizeF> pageSize(int page) const override
    {
        const std::unique_ptr<Poppler::Page> p = _document->page(page);
        if (!p) {
            return std::nullopt;
        }
        return p->pageSizeF();
    }

    QImage render(int page, double xres, double yres, int width, int height, int64_t deadlineMs) const override
    {
        const std::unique_ptr<Poppler::Page> p = _document->page(page);
        if (!p) {
            return {};
        }
        return p->renderToImage(xres, yres, 0, 0, width, height, Poppler::Page::Rotate0, nullptr, nullptr,
            &pastDeadline, QVariant::fromValue<qint64>(deadlineMs));
    }

private:
    std::unique_ptr<Poppler::Document> _document;
};

class SinkPlayback final : public MediaSoundPlayback {
public:
    SinkPlayback(std::unique_ptr<QBuffer> buffer, std::unique_ptr<QAudioSink> sink)
        : _buffer(std::move(buffer))
        , _sink(std::move(sink))
    {
    }
    ~SinkPlayback() override { stop(); }

    void stop() override
    {
        if (_sink) {
            _sink->stop();
        }
        _sink.reset();
        _buffer.reset();
    }

private:
    std::unique_ptr<QBuffer> _buffer;
    std::unique_ptr<QAudioSink> _sink;
};

QAudioFormat::SampleFormat qtSample(PcmFormat::Sample sample)
{
    switch (sample) {
    case PcmFormat::Sample::uint8:
        return QAudioFormat::UInt8;
    case PcmFormat::Sample::int16:
        return QAudioFormat::Int16;
    case PcmFormat::Sample::int32:
        return QAudioFormat::Int32;
    case PcmFormat::Sample::float32:
        return QAudioFormat::Float;
    }
    return QAudioFormat::Unknown;
}

class Codecs final : public MediaCodecs {
public:
    Codecs() { Poppler::setDebugErrorFunction(&dropPopplerMessage, QVariant()); }

    bool isSupportedHeif(const QByteArray& head) const override
    {
        return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<int>(head.size()))
            == heif_filetype_yes_supported;
    }

    std::optional<QImage> decodeHeif(const QString& path, int64_t pixelCap) const override
    {
        HeifContext ctx(heif_context_alloc());
        if (!ctx
            || heif_context_read_from_file(ctx.get(), QFile::encodeName(path).constData(), nullptr).code
                != heif_error_Ok) {
            return std::nullopt;
        }
        heif_image_handle* raw = nullptr;
        if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) {
            return std::nullopt;
        }
        HeifHandle handle(raw);
        const int64_t w = heif_image_handle_get_width(handle.get());
        const int64_t h = heif_image_handle_get_height(handle.get());
        if (w <= 0 || h <= 0 || w * h > pixelCap) {
            return std::nullopt;
        }
        const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
        heif_image* decoded = nullptr;
        // libheif applies the rotation and mirroring itself.
        if (heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
                .code
            != heif_error_Ok) {
            return std::nullopt;
        }
        HeifImage image(decoded);
        int stride = 0;
        const uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
        const int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
        const int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
        if (plane == nullptr || iw <= 0 || ih <= 0) {
            return std::nullopt;
        }
        QImage out = QImage(plane, iw, ih, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888).copy();
        const auto profile = heif_image_handle_get_color_profile_type(handle.get());
        if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
            QByteArray icc(int(heif_image_handle_get_raw_color_profile_size(handle.get())), Qt::Uninitialized);
            if (!icc.isEmpty()
                && heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok) {
                out.setColorSpace(QColorSpace::fromIccProfile(icc));
            }
        }
        return out;
    }

    std::unique_ptr<MediaPdfDocument> openPdf(const QString& path) const override
    {
        auto document = Poppler::Document::load(path);
        if (!document || document->isLocked()) {
            return nullptr;
        }
        return std::make_unique<PopplerDocument>(std::move(document));
    }

    QHash<QString, QStringList> tags(const QString& path) const override
    {
        const QByteArray encoded = QFile::encodeName(path);
        TagLib::FileRef file(encoded.constData(), false);
        if (file.isNull() || file.file() == nullptr) {
            return {};
        }
        QHash<QString, QStringList> out;
        for (const auto& [key, values] : file.file()->properties()) {
            QStringList texts;
            for (const TagLib::String& value : values) {
                texts << QString::fromStdString(value.to8Bit(true));
            }
            out.insert(QString::fromStdString(key.to8Bit(true)), texts);
        }
        return out;
    }

    std::vector<AudioOutputRecord> audioOutputs() const override
    {
        std::vector<AudioOutputRecord> records;
        for (const QAudioDevice& output : QMediaDevices::audioOutputs()) {
            records.push_back({QString::fromUtf8(output.id()), output.description()});
        }
        return records;
    }

    std::unique_ptr<MediaSoundPlayback> play(
        const QString& outputId, const PcmFormat& format, const QByteArray& pcm) const override
    {
        QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (!outputId.isEmpty()) {
            device = {};
            for (const QAudioDevice& output : QMediaDevices::audioOutputs()) {
                if (QString::fromUtf8(output.id()) == outputId) {
                    device = output;
                    break;
                }
            }
        }
        QAudioFormat qtFormat;
        qtFormat.setChannelCount(format.channels);
        qtFormat.setSampleRate(format.sampleRate);
        qtFormat.setSampleFormat(qtSample(format.sample));
        if (device.isNull() || !device.isFormatSupported(qtFormat)) {
            return nullptr;
        }
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(pcm);
        buffer->open(QIODevice::ReadOnly);
        auto sink = std::make_unique<QAudioSink>(device, qtFormat);
        sink->start(buffer.get());
        if (sink->error() != QAudio::NoError || sink->state() == QAudio::StoppedState) {
            return nullptr;
        }
        return std::make_unique<SinkPlayback>(std::move(buffer), std::move(sink));
    }
};

} // namespace

extern "C" __attribute__((visibility("default"))) const MediaCodecs* quorvell_media_codecs(int version)
{
    if (version != kMediaCodecsVersion) {
        return nullptr;
    }
    // Made once, when the module is first asked, and kept with the module
    // for the rest of the process.
    static const Codecs codecs;
    return &codecs;
}
