#include "pdf_render_bridge.h"

#include "channels/host_channels.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace {

std::unique_ptr<MediaPdfDocument> openDocument(MediaModule& media, const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        return nullptr;
    }
    return media.codecs().openPdf(path);
}

int64_t pdfSteadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::optional<QSize> pdfRenderSize(double cropWidth, double cropHeight, double maxWidth, int64_t maxPixels)
{
    if (!(cropWidth > 0) || !(cropHeight > 0) || !std::isfinite(cropWidth) || !std::isfinite(cropHeight)) {
        return std::nullopt;
    }
    const double target = maxWidth > 3000 ? 3000.0 : std::max(std::isfinite(maxWidth) ? maxWidth : 0.0, 200.0);
    double scale = std::min(target / cropWidth, 4.0);
    const double area = cropWidth * scale * cropHeight * scale;
    if (maxPixels > 0 && area > double(maxPixels)) {
        scale *= std::sqrt(double(maxPixels) / area);
    }
    const auto side = [](double v) { return int(std::clamp(std::floor(v + 0.5), 1.0, 1e6)); };
    QSize size(side(cropWidth * scale), side(cropHeight * scale));
    // Rounding up must not carry the area past the cap.
    while (maxPixels > 0 && int64_t(size.width()) * size.height() > maxPixels && size.height() > 1) {
        size.setHeight(size.height() - 1);
    }
    return size;
}

std::optional<int> pdfPageCount(MediaModule& media, const QString& path)
{
    auto document = openDocument(media, path);
    if (!document) {
        return std::nullopt;
    }
    return document->pageCount();
}

std::optional<QByteArray> renderPdfPage(
    MediaModule& media, const QString& path, int64_t page, double maxWidth, PdfRenderLimits limits)
{
    auto document = openDocument(media, path);
    if (!document || page < 0 || page >= document->pageCount()) {
        return std::nullopt;
    }
    const std::optional<QSizeF> crop = document->pageSize(int(page)); // in points, as the page is turned
    if (!crop) {
        return std::nullopt;
    }
    const auto size = pdfRenderSize(crop->width(), crop->height(), maxWidth, limits.maxPixels);
    if (!size) {
        return std::nullopt;
    }
    const double xres = 72.0 * size->width() / crop->width();
    const double yres = 72.0 * size->height() / crop->height();
    const int64_t deadlineMs = pdfSteadyNowMs() + limits.timeLimitMs;
    const QImage image = document->render(int(page), xres, yres, size->width(), size->height(), deadlineMs);
    if (image.isNull() || pdfSteadyNowMs() >= deadlineMs) {
        return std::nullopt; // an abandoned drawing is partly blank: never answered
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!QImageWriter(&buffer, "png").write(image) || png.isEmpty()) {
        return std::nullopt;
    }
    return png;
}

PdfRenderBridge::PdfRenderBridge(std::shared_ptr<MediaModule> media, PdfRenderLimits limits, QObject* parent)
    : QObject(parent)
    , _media(std::move(media))
    , _limits(limits)
{
    _worker.setMaxThreadCount(1);
    _worker.setObjectName(QStringLiteral("quorvell.pdf_render"));
}

PdfRenderBridge::~PdfRenderBridge()
{
    _worker.waitForDone();
}

void PdfRenderBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<PdfRenderBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kPdfRender,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            // The arguments are checked before the method name.
            const auto path = call.args().text(QStringLiteral("path"));
            if (!call.arguments.isMap() || !path) {
                reply.error(QStringLiteral("bad_args"));
                return;
            }
            const bool info = call.method == QLatin1String("info");
            if (!info && call.method != QLatin1String("render")) {
                reply.notImplemented();
                return;
            }
            if (!self) {
                reply.success();
                return;
            }
            if (info) {
                self->_worker.start([reply, media = self->_media, path = *path] {
                    try {
                        const auto count = pdfPageCount(*media, path);
                        reply.success(count ? quorvell::ChannelValue(*count) : quorvell::ChannelValue());
                    } catch (const MediaModuleUnavailable& e) {
                        reply.error(QString::fromLatin1(kMediaUnavailable), QString::fromStdString(e.what()));
                    }
                });
                return;
            }
            const auto pageNumber = call.args().number(QStringLiteral("page"));
            const int64_t page = pageNumber && std::isfinite(*pageNumber)
                ? int64_t(std::clamp(std::trunc(*pageNumber), -1.0, 1e9))
                : 0;
            const double maxWidth = call.args().numberOr(QStringLiteral("maxWidth"), 1200.0);
            self->_worker.start([reply, media = self->_media, path = *path, page, maxWidth, limits = self->_limits] {
                try {
                    const auto png = renderPdfPage(*media, path, page, maxWidth, limits);
                    reply.success(png ? quorvell::ChannelValue(*png) : quorvell::ChannelValue());
                } catch (const MediaModuleUnavailable& e) {
                    reply.error(QString::fromLatin1(kMediaUnavailable), QString::fromStdString(e.what()));
                }
            });
        });
}
