#include "image_prep_bridge.h"

#include "channels/host_channels.h"

#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPointer>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Whether the file is a HEIF picture. libheif answers only for files with
// an ISO box header ("ftyp" at offset 4), so any other file is decided
// without loading the media module.
bool looksLikeHeif(MediaModule& media, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(64);
    if (head.size() < 12 || head.mid(4, 4) != "ftyp") {
        return false;
    }
    return media.codecs().isSupportedHeif(head);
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
    MediaModule& media, const QString& path, const QString& outPath, int64_t maxSide, double quality, int64_t pixelCap)
{
    if (path.isEmpty() || outPath.isEmpty() || maxSide <= 0) {
        return std::nullopt;
    }
    const bool heif = looksLikeHeif(media, path);
    std::optional<QImage> decoded = heif
        ? media.codecs().decodeHeif(path, pixelCap)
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

ImagePrepBridge::ImagePrepBridge(std::shared_ptr<MediaModule> media, QObject* parent)
    : QObject(parent)
    , _media(std::move(media))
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
            self->_worker.start([reply, media = self->_media, path = *path, outPath = *outPath, maxSide, quality] {
                std::optional<ImagePrepResult> result;
                try {
                    result = transcodeImage(*media, path, outPath, maxSide, quality, kMaxPixels);
                } catch (const MediaModuleUnavailable& e) {
                    reply.error(QString::fromLatin1(kMediaUnavailable), QString::fromStdString(e.what()));
                    return;
                }
                if (!result) {
                    reply.success();
                    return;
                }
                reply.success(quorvell::ChannelMap{{"path", result->path}, {"width", result->width},
                    {"height", result->height}, {"mime", result->mime}});
            });
        });
}
