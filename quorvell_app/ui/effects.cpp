// Image effects: blur, colour matrix, tint, cached shadows.

#include "ui/effects.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvell {

namespace {

// Above this deviation the image is blurred at a smaller scale.
constexpr double kMaxDirectSigma = 6.0;

std::vector<float> gaussianKernel(double sigma)
{
    const int r = std::max(1, static_cast<int>(std::ceil(sigma * 3)));
    std::vector<float> k(static_cast<size_t>(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) {
        const double v = std::exp(-(i * i) / (2 * sigma * sigma));
        k[static_cast<size_t>(i + r)] = static_cast<float>(v);
        sum += v;
    }
    for (auto& v : k) {
        v = static_cast<float>(v / sum);
    }
    return k;
}

// One pass along rows (horizontal) or columns, premultiplied ARGB, edges clamped.
void blurPass(const QImage& in, QImage& out, const std::vector<float>& k, bool horizontal)
{
    const int r = static_cast<int>(k.size() / 2);
    const int w = in.width();
    const int h = in.height();
    for (int y = 0; y < h; ++y) {
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            float a = 0, rr = 0, g = 0, b = 0;
            for (int i = -r; i <= r; ++i) {
                const int sx = horizontal ? std::clamp(x + i, 0, w - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + i, 0, h - 1);
                const QRgb p = reinterpret_cast<const QRgb*>(in.constScanLine(sy))[sx];
                const float f = k[static_cast<size_t>(i + r)];
                a += f * qAlpha(p);
                rr += f * qRed(p);
                g += f * qGreen(p);
                b += f * qBlue(p);
            }
            auto c = [](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
            dst[x] = qRgba(c(rr), c(g), c(b), c(a));
        }
    }
}

} // namespace

QImage gaussianBlur(const QImage& source, double sigma)
{
    if (source.isNull() || !(sigma > 0)) {
        return source;
    }
    QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const double scale = sigma > kMaxDirectSigma ? kMaxDirectSigma / sigma : 1.0;
    if (scale < 1.0) {
        const QSize small(std::max(1, qRound(img.width() * scale)), std::max(1, qRound(img.height() * scale)));
        img = img.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const auto k = gaussianKernel(sigma * scale);
    QImage tmp(img.size(), QImage::Format_ARGB32_Premultiplied);
    blurPass(img, tmp, k, true);
    blurPass(tmp, img, k, false);
    if (scale < 1.0) {
        img = img.scaled(source.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return img.convertToFormat(source.format());
}

ColorMatrix identityColorMatrix()
{
    return {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
}

ColorMatrix saturationMatrix(double s)
{
    // Rec. 709 luma weights.
    const double r = 0.2126 * (1 - s);
    const double g = 0.7152 * (1 - s);
    const double b = 0.0722 * (1 - s);
    return {r + s, g, b, 0, 0, r, g + s, b, 0, 0, r, g, b + s, 0, 0, 0, 0, 0, 1, 0};
}

QImage applyColorMatrix(const QImage& source, const ColorMatrix& m)
{
    QImage img = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const double in[5] = {
                double(qRed(line[x])), double(qGreen(line[x])), double(qBlue(line[x])), double(qAlpha(line[x])), 255.0};
            int out[4];
            for (int row = 0; row < 4; ++row) {
                double v = 0;
                for (int col = 0; col < 5; ++col) {
                    v += m[static_cast<size_t>(row * 5 + col)] * in[col];
                }
                out[row] = std::clamp(static_cast<int>(std::lround(v)), 0, 255);
            }
            line[x] = qRgba(out[0], out[1], out[2], out[3]);
        }
    }
    return img.convertToFormat(source.format());
}

QImage tinted(const QImage& source, QColor color)
{
    QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
    p.end();
    return img.convertToFormat(source.format());
}

const QImage& ShadowCache::shadow(QSize size, double radius, double blur, QRgb color)
{
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->size == size && it->radius == radius && it->blur == blur && it->color == color) {
            _entries.splice(_entries.begin(), _entries, it);
            return _entries.front().image;
        }
    }
    ++_misses;
    const int pad = static_cast<int>(std::ceil(2 * blur));
    QImage shape(size + QSize(2 * pad, 2 * pad), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(color));
        p.drawRoundedRect(QRectF(pad, pad, size.width(), size.height()), radius, radius);
    }
    _entries.push_front({size, radius, blur, color, gaussianBlur(shape, blur / 2)});
    while (static_cast<int>(_entries.size()) > _capacity) {
        _entries.pop_back();
    }
    return _entries.front().image;
}

} // namespace quorvell
