#pragma once

#include "channels/channel_bus.h"
#include "media_module.h"

#include <QByteArray>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>

struct PdfRenderLimits {
    // A page's image holds at most this many pixels: a tall page (350 by
    // 14,400 points at four times is 80 million pixels, 320 MB) is drawn at
    // a lower scale instead.
    int64_t maxPixels = 16'000'000;
    // Drawing one page stops after this long and answers nothing.
    int64_t timeLimitMs = 20'000;
};

// The pixel size a crop box of `cropWidth` by `cropHeight` points is drawn
// at for `maxWidth`: the target width 3000 above 3000, else at least 200;
// the scale at most four; then lowered until the area fits `maxPixels`.
// Nothing for an empty crop box.
std::optional<QSize> pdfRenderSize(double cropWidth, double cropHeight, double maxWidth, int64_t maxPixels);

// The page count of a PDF file; nothing when it cannot be opened (also a
// locked one). Both throw MediaModuleUnavailable for an existing file when
// the media module cannot be loaded.
std::optional<int> pdfPageCount(MediaModule& media, const QString& path);
// One page (zero-based) drawn to PNG bytes; nothing when the file, the page
// or the drawing fails, or the drawing runs past the time limit.
std::optional<QByteArray> renderPdfPage(
    MediaModule& media, const QString& path, int64_t page, double maxWidth, PdfRenderLimits limits);

// "quorvell/pdf_render": "info" and "render" with Poppler (in the media
// module) on a serial worker; without the module, the error kMediaUnavailable.
class PdfRenderBridge final : public QObject {
    Q_OBJECT
public:
    explicit PdfRenderBridge(
        std::shared_ptr<MediaModule> media, PdfRenderLimits limits = {}, QObject* parent = nullptr);
    ~PdfRenderBridge() override;
    void attach(quorvell::ChannelBus& bus);

private:
    std::shared_ptr<MediaModule> _media;
    PdfRenderLimits _limits;
    QThreadPool _worker;
};
