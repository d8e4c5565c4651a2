#include "channels/channel_bus.h"
#include "channels/host_channels.h"
#include "pdf_render_bridge.h"
#include "support/coro_test.h"

#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvell;
using quorvell::test::runTask;

namespace {

ChannelResult callPdfRender(ChannelBus& bus, const char* method, ChannelValue args = {})
{
    return runTask(bus.invokeMethod(ChannelSide::host, host_channels::kPdfRender, method, std::move(args)));
}

// A PDF of the given page sizes (points), each page with a little drawing.
void writePdf(const QString& path, const std::vector<QSizeF>& pages)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(pages.front(), QPageSize::Point));
    QPainter painter(&writer);
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) {
            writer.setPageSize(QPageSize(pages[i], QPageSize::Point));
            writer.newPage();
        }
        for (int k = 0; k < 60; ++k) {
            painter.fillRect(QRectF(10 + k * 3, 10 + k * 5, 40, 20), QColor(k * 4, 40, 200 - k * 3));
        }
        painter.drawText(QPointF(30, 400), QStringLiteral("page %1").arg(i + 1));
    }
}

// A one-page PDF written by hand whose crop box (300×400) is smaller than its
// media box (612×792).
QByteArray croppedPdf()
{
    QByteArray pdf("%PDF-1.4\n");
    std::vector<int> offsets;
    const auto object = [&](const QByteArray& body) {
        offsets.push_back(int(pdf.size()));
        pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const QByteArray content("0 0 1 rg 0 0 612 792 re f");
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [100 100 400 500] /Contents 4 0 R >>");
    object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
    const int xref = int(pdf.size());
    pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const int at : offsets) {
        pdf += QByteArray::number(at).rightJustified(10, '0') + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QSize pngSize(const std::optional<QByteArray>& png)
{
    return png ? QImage::fromData(*png, "png").size() : QSize();
}

} // namespace

TEST(PdfRenderSize, WidthScaleAndAreaRules)
{
    const int64_t cap = PdfRenderLimits{}.maxPixels;
    struct Case {
        double w, h, maxWidth;
        QSize size;
    };
    const Case cases[] = {
        {612, 792, 1400, {1400, 1812}},
        {612, 792, 100, {200, 259}}, // at least 200 wide
        {612, 792, 10000, {2448, 3168}}, // the scale stops at 4 below the 3000 cap
        {1000, 500, 10000, {3000, 1500}}, // 3000 at most
        {100, 100, -5, {200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxWidth);
        EXPECT_EQ(pdfRenderSize(c.w, c.h, c.maxWidth, cap), c.size);
    }
    EXPECT_FALSE(pdfRenderSize(0, 792, 1400, cap));
    EXPECT_FALSE(pdfRenderSize(612, 0, 1400, cap));
    EXPECT_FALSE(pdfRenderSize(-1, 792, 1400, cap));

    // A tall page: 1400 × 57,600 (80 million pixels) at the asked scale; drawn
    // at a lower scale that keeps the shape inside the cap instead.
    const auto tall = pdfRenderSize(350, 14400, 1400, cap);
    ASSERT_TRUE(tall);
    EXPECT_LE(int64_t(tall->width()) * tall->height(), cap);
    EXPECT_GT(int64_t(tall->width()) * tall->height(), cap * 99 / 100);
    EXPECT_NEAR(double(tall->height()) / tall->width(), 14400.0 / 350.0, 0.1);
}

TEST(PdfRender, PagesCropBoxAndLimits)
{
    MediaModule media(MediaModule::programFolder());
    QTemporaryDir dir;
    const QString doc = dir.filePath(QStringLiteral("doc.pdf"));
    writePdf(doc, {QSizeF(612, 792), QSizeF(792, 612)});
    EXPECT_EQ(pdfPageCount(media, doc), 2);
    const PdfRenderLimits limits;
    EXPECT_EQ(pngSize(renderPdfPage(media, doc, 0, 1400, limits)), QSize(1400, 1812));
    EXPECT_EQ(pngSize(renderPdfPage(media, doc, 1, 1400, limits)), QSize(1400, 1082));
    EXPECT_EQ(pngSize(renderPdfPage(media, doc, 0, 100, limits)), QSize(200, 259));
    EXPECT_FALSE(renderPdfPage(media, doc, 2, 1400, limits));
    EXPECT_FALSE(renderPdfPage(media, doc, -1, 1400, limits));

    // Only the crop box is drawn, at its own size.
    const QString cropped = dir.filePath(QStringLiteral("cropped.pdf"));
    {
        QFile file(cropped);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(croppedPdf());
    }
    const auto croppedPng = renderPdfPage(media, cropped, 0, 600, limits);
    ASSERT_EQ(pngSize(croppedPng), QSize(600, 800));
    const QImage image = QImage::fromData(*croppedPng);
    EXPECT_EQ(image.pixelColor(300, 400), QColor(Qt::blue));

    // A tall page comes out inside the pixel cap.
    const QString tall = dir.filePath(QStringLiteral("tall.pdf"));
    writePdf(tall, {QSizeF(350, 14400)});
    const QSize tallSize = pngSize(renderPdfPage(media, tall, 0, 1400, limits));
    ASSERT_TRUE(tallSize.isValid());
    EXPECT_LE(int64_t(tallSize.width()) * tallSize.height(), limits.maxPixels);
    EXPECT_LT(tallSize.width(), 1400);

    // A drawing past its time limit answers nothing.
    EXPECT_FALSE(renderPdfPage(media, doc, 0, 1400, PdfRenderLimits{limits.maxPixels, 0}));
}

TEST(PdfRender, ChannelContract)
{
    QTemporaryDir dir;
    const QString doc = dir.filePath(QStringLiteral("doc.pdf"));
    writePdf(doc, {QSizeF(612, 792), QSizeF(612, 792)});
    const QString text = dir.filePath(QStringLiteral("note.pdf"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("this is not a PDF");
    }
    ChannelBus bus;
    PdfRenderBridge bridge(std::make_shared<MediaModule>(MediaModule::programFolder()));
    bridge.attach(bus);
    struct Case {
        const char* name;
        const char* method;
        ChannelValue args;
        ChannelResult::Kind kind;
        ChannelValue value;
    };
    const Case cases[] = {
        {"info", "info", ChannelMap{{"path", doc}}, ChannelResult::Kind::success, 2},
        {"info not a PDF", "info", ChannelMap{{"path", text}}, ChannelResult::Kind::success, {}},
        {"info empty path", "info", ChannelMap{{"path", ""}}, ChannelResult::Kind::success, {}},
        {"info missing file", "info", ChannelMap{{"path", dir.filePath("gone.pdf")}}, ChannelResult::Kind::success, {}},
        {"page past the end", "render", ChannelMap{{"path", doc}, {"page", 2}}, ChannelResult::Kind::success, {}},
        {"negative page", "render", ChannelMap{{"path", doc}, {"page", -1}}, ChannelResult::Kind::success, {}},
        {"render not a PDF", "render", ChannelMap{{"path", text}}, ChannelResult::Kind::success, {}},
        {"no path, unknown method", "thumbnail", ChannelMap{{"page", 0}}, ChannelResult::Kind::error, {}},
        {"path not a text", "info", ChannelMap{{"path", 3}}, ChannelResult::Kind::error, {}},
        {"no arguments", "render", {}, ChannelResult::Kind::error, {}},
        {"unknown method", "thumbnail", ChannelMap{{"path", doc}}, ChannelResult::Kind::notImplemented, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = callPdfRender(bus, c.method, c.args);
        EXPECT_EQ(r.kind, c.kind);
        if (r.isSuccess()) {
            EXPECT_EQ(r.value, c.value) << r.value.debugText().toStdString();
        } else if (r.isError()) {
            EXPECT_EQ(r.error, (ChannelError{"bad_args", std::nullopt, {}}));
        }
    }
    // Page 1 (zero-based) at the default width, and a real page number.
    for (const ChannelValue& page : {ChannelValue(1), ChannelValue(1.0)}) {
        const auto r = callPdfRender(bus, "render", ChannelMap{{"path", doc}, {"page", page}});
        ASSERT_TRUE(r.isSuccess());
        ASSERT_TRUE(r.value.isBytes());
        EXPECT_EQ(QImage::fromData(*r.value.toBytes(), "png").width(), 1200);
    }
}
