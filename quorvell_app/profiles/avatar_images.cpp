#include "profiles/avatar_images.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvell {

const std::array<ProfileAvatarGradient, 19> profileAvatarGradients = {{
    {0xFF42E29C, 0xFF5BCFFA},
    {0xFF3D1352, 0xFFA93FB3},
    {0xFFF26F4E, 0xFFE2306E},
    {0xFF341050, 0xFFD8369F},
    {0xFF3DDCFC, 0xFF7C2FE0},
    {0xFFEB48A0, 0xFFA22BC6},
    {0xFFF4A538, 0xFFDA4368},
    {0xFF5DC0F2, 0xFF3F58E5},
    {0xFF1A0F8B, 0xFF5B22C8},
    {0xFFC530D6, 0xFF7820D6},
    {0xFFE8F7FF, 0xFFCDE9FF},
    {0xFFEFFBF2, 0xFFD8F3E4},
    {0xFFFFF6EC, 0xFFFFE8D1},
    {0xFFFFEEF4, 0xFFFFD9E8},
    {0xFFF2EEFF, 0xFFE1D8FF},
    {0xFFEFF3FF, 0xFFDCE4FF},
    {0xFFF3FFF8, 0xFFDCF6EA},
    {0xFFF2F6FA, 0xFFE1EAF2},
    {0xFF1F1F1F, 0xFF000000},
}};

namespace {

struct PngSink {
    QByteArray* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length)
{
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
}

void pngFlush(png_structp)
{
}

bool isPng(const QByteArray& bytes)
{
    static const char kSig[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    return bytes.size() >= 8 && std::equal(kSig, kSig + 8, bytes.constData());
}

QImage decodeImage(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    return image;
}

// Box-average scaling: Qt's smooth transform averages the covered source
// pixels when it shrinks.
QImage scaledSquare(const QImage& square, int side)
{
    if (square.width() == side && square.height() == side) {
        return square;
    }
    return square.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

int clampInt(int64_t v, int lo, int hi)
{
    return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
}

} // namespace

QByteArray encodePngPaethLevel9(const QImage& source)
{
    if (source.isNull()) {
        return {};
    }
    const bool alpha = source.hasAlphaChannel();
    const QImage image = source.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QByteArray out;
    PngSink sink{&out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return {};
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return {};
    }
    // libpng reports errors by longjmp; nothing with a destructor lives
    // between here and the end of the writing below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &sink, pngWrite, pngFlush);
    png_set_compression_level(png, 9);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()), 8,
        alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
        PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < image.height(); ++y) {
        png_write_row(png, const_cast<png_bytep>(image.constScanLine(y)));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<int> avatarCandidateSides(int s)
{
    std::vector<int> sides;
    if (s <= 0) {
        return sides;
    }
    if (s <= 1024) {
        sides.push_back(s);
    }
    for (int side = 1024; side >= 128; side -= 64) {
        if (side <= s && std::find(sides.begin(), sides.end(), side) == sides.end()) {
            sides.push_back(side);
        }
    }
    std::sort(sides.begin(), sides.end(), std::greater<int>());
    return sides;
}

QImage centredSquare(const QImage& image)
{
    const int side = std::min(image.width(), image.height());
    return image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
}

std::optional<QByteArray> _encodeProfileMetaAvatarPngInternal(const QByteArray& bytes, int64_t maxAvatarPngBytes)
{
    if (bytes.isEmpty()) {
        return std::nullopt;
    }
    const bool png = isPng(bytes);
    const QImage image = decodeImage(bytes);
    if (image.isNull()) {
        if (png && bytes.size() <= maxAvatarPngBytes) {
            return bytes;
        }
        return std::nullopt;
    }
    if (png && image.width() == image.height() && bytes.size() <= maxAvatarPngBytes) {
        return bytes;
    }
    const QImage square = centredSquare(image);
    for (const int side : avatarCandidateSides(square.width())) {
        const QByteArray encoded = encodePngPaethLevel9(scaledSquare(square, side));
        if (!encoded.isEmpty() && encoded.size() <= maxAvatarPngBytes) {
            return encoded;
        }
    }
    return std::nullopt;
}

QByteArray _prepareMyAvatarPngOnWorker(const QByteArray& bytes)
{
    const QImage image = decodeImage(bytes);
    if (image.isNull()) {
        throw AvatarImageError(QStringLiteral("Unsupported image"));
    }
    return encodePngPaethLevel9(scaledSquare(centredSquare(image), kOwnAvatarSide));
}

QByteArray prepareContactAvatarPng(const QByteArray& bytes)
{
    const QImage image = decodeImage(bytes);
    if (image.isNull()) {
        throw AvatarImageError(QStringLiteral("Unsupported image"));
    }
    const QImage square = centredSquare(image);
    const int side = square.width() <= kMaxContactAvatarSide - 1 ? square.width() : kMaxContactAvatarSide;
    return encodePngPaethLevel9(scaledSquare(square, side));
}

QImage _cropTransparentBounds(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int minX = argb.width();
    int minY = argb.height();
    int maxX = -1;
    int maxY = -1;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) > 0) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    if (maxX < 0) {
        return image;
    }
    return image.copy(minX, minY, maxX - minX + 1, maxY - minY + 1);
}

QByteArray buildAvatarBytesFromIconBytes(
    const QString& label, uint32_t endArgb, uint32_t startArgb, const QByteArray& iconBytes, double iconScale)
{
    const QImage icon = decodeImage(iconBytes);
    if (icon.isNull()) {
        throw AvatarImageError(QStringLiteral("Unsupported icon image: ") + label);
    }
    constexpr int kCanvas = 512;
    QImage canvas(kCanvas, kCanvas, QImage::Format_RGB32);
    auto channel = [](uint32_t argb, int shift) { return static_cast<double>((argb >> shift) & 0xFF); };
    for (int y = 0; y < kCanvas; ++y) {
        const double t = static_cast<double>(y) / (kCanvas - 1);
        int c[4];
        for (int i = 0; i < 4; ++i) {
            const int shift = 24 - 8 * i;
            const double v = channel(startArgb, shift) + (channel(endArgb, shift) - channel(startArgb, shift)) * t;
            c[i] = std::clamp(static_cast<int>(std::round(v)), 0, 255);
        }
        const QRgb rgb = qRgba(c[1], c[2], c[3], c[0]);
        auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
        std::fill(line, line + kCanvas, rgb);
    }
    const QImage cropped = _cropTransparentBounds(icon.convertToFormat(QImage::Format_ARGB32));
    const double scale = std::clamp(iconScale, 0.35, 1.25);
    const int target = clampInt(std::llround(scale * kCanvas), 1, 1024);
    const int longest = std::max(cropped.width(), cropped.height());
    const int w = clampInt(std::llround(static_cast<double>(cropped.width()) * target / longest), 1, 1024);
    const int h = clampInt(std::llround(static_cast<double>(cropped.height()) * target / longest), 1, 1024);
    const QImage resized = cropped.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    {
        QPainter painter(&canvas);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage((kCanvas - w) / 2, (kCanvas - h) / 2, resized);
    }
    return encodePngPaethLevel9(canvas);
}

} // namespace quorvell
