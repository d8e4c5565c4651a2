#include "pdf_render_bridge.h"

#include "channels/host_channels.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPointer>

#include <poppler-qt6.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace {

std::unique_ptr<Poppler::Document> openDocument(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        return nullptr;
    }
    auto document = Poppler::Document::load(path);
    if (!document || document->isLocked()) {
        return nullptr;
    }
    return document;
}

int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Poppler reports every oddity of a damaged file on standard error; a file
// it cannot open already answers nothing, so the messages are dropped.
void dropPopplerMessage(const QString&, const QVariant&)
{
}

bool pastDeadline(const QVariant& deadlineMs)
{
    return steadyNowMs() >= deadlineMs.toLongLong();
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

std::optional<int> pdfPageCount(const QString& path)
{
    auto document = openDocument(path);
    if (!document) {
        return std::nullopt;
    }
    return document->numPages();
}

std::optional<QByteArray> renderPdfPage(const QString& path, int64_t page, double maxWidth, PdfRenderLimits limits)
{
    auto document = openDocument(path);
    if (!document || page < 0 || page >= document->numPages()) {
        return std::nullopt;
    }
    std::unique_ptr<Poppler::Page> pdfPage = document->page(int(page));
    if (!pdfPage) {
        return std::nullopt;
    }
    const QSizeF crop = pdfPage->pageSizeF(); // the crop box, in points, as the page is turned
    const auto size = pdfRenderSize(crop.width(), crop.height(), maxWidth, limits.maxPixels);
    if (!size) {
        return std::nullopt;
    }
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    const double xres = 72.0 * size->width() / crop.width();
    const double yres = 72.0 * size->height() / crop.height();
    const QVariant deadline = QVariant::fromValue<qint64>(steadyNowMs() + limits.timeLimitMs);
    QImage image = pdfPage->renderToImage(xres, yres, 0, 0, size->width(), size->height(), Poppler::Page::Rotate0,
        nullptr, nullptr, &pastDeadline, deadline);
    if (image.isNull() || pastDeadline(deadline)) {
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

PdfRenderBridge::PdfRenderBridge(PdfRenderLimits limits, QObject* parent)
    : QObject(parent)
    , _limits(limits)
{
    _worker.setMaxThreadCount(1);
    _worker.setObjectName(QStringLiteral("quorvell.pdf_render"));
    Poppler::setDebugErrorFunction(&dropPopplerMessage, QVariant());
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
                self->_worker.start([reply, path = *path] {
                    const auto count = pdfPageCount(path);
                    reply.success(count ? quorvell::ChannelValue(*count) : quorvell::ChannelValue());
                });
                return;
            }
            const auto pageNumber = call.args().number(QStringLiteral("page"));
            const int64_t page = pageNumber && std::isfinite(*pageNumber)
                ? int64_t(std::clamp(std::trunc(*pageNumber), -1.0, 1e9))
                : 0;
            const double maxWidth = call.args().numberOr(QStringLiteral("maxWidth"), 1200.0);
            self->_worker.start([reply, path = *path, page, maxWidth, limits = self->_limits] {
                const auto png = renderPdfPage(path, page, maxWidth, limits);
                reply.success(png ? quorvell::ChannelValue(*png) : quorvell::ChannelValue());
            });
        });
}
