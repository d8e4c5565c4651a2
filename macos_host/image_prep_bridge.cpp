#include "image_prep_bridge.h"

#include "channels/host_channels.h"

#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPointer>
#include <QSaveFile>

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

struct HeifFree {
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
};
using HeifContext = std::unique_ptr<heif_context, HeifFree>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifFree>;
using HeifImage = std::unique_ptr<heif_image, HeifFree>;

bool looksLikeHeif(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(64);
    if (head.size() < 12) {
        return false;
    }
    return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<int>(head.size()))
        == heif_filetype_yes_supported;
}

// The longer side after shrinking: never larger than the source, and
// `maxSide` when the source's size is unknown.
int64_t sideLimit(int64_t width, int64_t height, int64_t maxSide)
{
    const int64_t longer = std::max(width, height);
    return (longer > 0 && longer < maxSide) ? longer : maxSide;
}

QSize fitted(QSize size, int64_t limit)
{
    const int64_t longer = std::max(size.width(), size.height());
    if (longer <= limit || longer <= 0) {
        return size;
    }
    const double f = double(limit) / double(longer);
    return QSize(std::max(1, int(std::lround(size.width() * f))), std::max(1, int(std::lround(size.height() * f))));
}

// Decodes a HEIC/HEIF file's primary picture upright (libheif applies its
// rotation and mirroring), with its ICC profile when it carries one.
std::optional<QImage> decodeHeif(const QString& path, int64_t pixelCap)
{
    HeifContext ctx(heif_context_alloc());
    if (!ctx
        || heif_context_read_from_file(ctx.get(), QFile::encodeName(path).constData(), nullptr).code != heif_error_Ok) {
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
    if (heif_image_handle_get_color_profile_type(handle.get()) == heif_color_profile_type_prof
        || heif_image_handle_get_color_profile_type(handle.get()) == heif_color_profile_type_rICC) {
        QByteArray icc(int(heif_image_handle_get_raw_color_profile_size(handle.get())), Qt::Uninitialized);
        if (!icc.isEmpty() && heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok) {
            out.setColorSpace(QColorSpace::fromIccProfile(icc));
        }
    }
    return out;
}

// Decodes through Qt's image plugins, upright, shrunk by the decoder itself
// where it can (JPEG), refusing a picture whose header announces more than
// the cap.
std::optional<QImage> decodeWithQt(const QString& path, int64_t maxSide, int64_t pixelCap, int64_t scaledPixelCap)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        return std::nullopt;
    }
    const QSize stored = reader.size(); // from the header: nothing decoded yet
    // Only JPEG's decoder produces fewer pixels when asked for a smaller
    // size; the others decode everything first and scale afterwards.
    const bool scales = reader.format() == "jpeg";
    if (stored.isValid() && int64_t(stored.width()) * stored.height() > (scales ? scaledPixelCap : pixelCap)) {
        return std::nullopt;
    }
    if (stored.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        // The stored size is before the orientation is applied; the limit is
        // on the longer side, so it holds either way round.
        reader.setScaledSize(fitted(stored, sideLimit(stored.width(), stored.height(), maxSide)));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    return image;
}

// Only the pixels, in sRGB: a fresh image carries no text, no resolution
// and no colour profile from the source.
QImage pixelsOnly(QImage image)
{
    const bool alpha = image.hasAlphaChannel();
    image = image.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    return QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format()).copy();
}

} // namespace

std::optional<ImagePrepResult> transcodeImage(
    const QString& path, const QString& outPath, int64_t maxSide, double quality, int64_t pixelCap)
{
    if (path.isEmpty() || outPath.isEmpty() || maxSide <= 0) {
        return std::nullopt;
    }
    const bool heif = looksLikeHeif(path);
    std::optional<QImage> decoded = heif
        ? decodeHeif(path, pixelCap)
        : decodeWithQt(path, maxSide, pixelCap, pixelCap * ImagePrepBridge::kScaledDecodeFactor);
    if (!decoded) {
        return std::nullopt;
    }
    QImage image = std::move(*decoded);
    const QSize target = fitted(image.size(), sideLimit(image.width(), image.height(), maxSide));
    if (target != image.size()) {
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const bool alpha = image.hasAlphaChannel();
    image = pixelsOnly(std::move(image));

    QFile::remove(outPath); // a failure shows when writing
    QSaveFile file(outPath);
    if (!file.open(QIODevice::WriteOnly)) {
        return std::nullopt;
    }
    QImageWriter writer(&file, alpha ? QByteArray("png") : QByteArray("jpeg"));
    if (!alpha) {
        writer.setQuality(std::clamp(int(std::lround(quality * 100.0)), 0, 100));
    }
    if (!writer.write(image) || !file.commit()) {
        return std::nullopt;
    }
    return ImagePrepResult{
        outPath, image.width(), image.height(), alpha ? QStringLiteral("image/png") : QStringLiteral("image/jpeg")};
}

ImagePrepBridge::ImagePrepBridge(QObject* parent)
    : QObject(parent)
{
    _worker.setMaxThreadCount(1);
    _worker.setObjectName(QStringLiteral("quorvell.image_prep"));
}

ImagePrepBridge::~ImagePrepBridge()
{
    _worker.waitForDone();
}

void ImagePrepBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<ImagePrepBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kImagePrep,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (call.method != QLatin1String("transcode")) {
                reply.notImplemented();
                return;
            }
            const auto& args = call.args();
            const auto path = args.text(QStringLiteral("path"));
            const auto outPath = args.text(QStringLiteral("outPath"));
            if (!call.arguments.isMap() || !path || !outPath) {
                reply.error(QStringLiteral("bad_args"));
                return;
            }
            if (!self) {
                reply.success();
                return;
            }
            const auto maxSideNumber = args.number(QStringLiteral("maxSide"));
            const int64_t maxSide = maxSideNumber && std::isfinite(*maxSideNumber)
                ? int64_t(std::clamp(*maxSideNumber, -1.0, 1e9))
                : 2560;
            const double quality = args.numberOr(QStringLiteral("quality"), 0.87);
            // The reply may come from the worker: the bus resumes the caller
            // on its own thread.
            self->_worker.start([reply, path = *path, outPath = *outPath, maxSide, quality] {
                const auto result = transcodeImage(path, outPath, maxSide, quality, kMaxPixels);
                if (!result) {
                    reply.success();
                    return;
                }
                reply.success(quorvell::ChannelMap{{"path", result->path}, {"width", result->width},
                    {"height", result->height}, {"mime", result->mime}});
            });
        });
}
