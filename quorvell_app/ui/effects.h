#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QSize>

#include <array>
#include <cstdint>
#include <list>
#include <random>

namespace quorvell {

// A Gaussian blur of the given standard deviation (pixels). Wide blurs run
// on a smaller copy and are scaled back, so the cost stays bounded; the
// edges are clamped (no dark rim).
QImage gaussianBlur(const QImage& source, double sigma);

// A 4 x 5 colour matrix on straight (not premultiplied) RGBA in 0..255:
// out = M * (r, g, b, a, 255). The identity leaves an image unchanged.
using ColorMatrix = std::array<double, 20>;
ColorMatrix identityColorMatrix();
ColorMatrix saturationMatrix(double saturation); // 0 grey, 1 unchanged
QImage applyColorMatrix(const QImage& source, const ColorMatrix& matrix);
// Every pixel's colour replaced by color, its alpha scaled by color's.
QImage tinted(const QImage& source, QColor color);

// Drop shadows of rounded boxes, made once per shape and kept (at most
// `capacity`, the least recently used leaving first).
class ShadowCache {
public:
    explicit ShadowCache(int capacity = 32)
        : _capacity(capacity)
    {
    }
    // The shadow of a box of size with corner radius, blurred by blur and
    // coloured color; the image is larger than size by 2 * blur each way.
    const QImage& shadow(QSize size, double radius, double blur, QRgb color);
    int size() const { return static_cast<int>(_entries.size()); }
    int misses() const { return _misses; }

private:
    struct Entry {
        QSize size;
        double radius;
        double blur;
        QRgb color;
        QImage image;
    };
    int _capacity;
    int _misses = 0;
    std::list<Entry> _entries; // most recent first
};

// Random numbers that repeat for a seed: noise textures and sparkles look
// the same on every run, and tests can rely on them.
class SeededRandom {
public:
    explicit SeededRandom(uint32_t seed)
        : _engine(seed)
    {
    }
    double nextDouble() { return std::uniform_real_distribution<double>(0.0, 1.0)(_engine); }
    int nextInt(int bound) { return bound <= 0 ? 0 : std::uniform_int_distribution<int>(0, bound - 1)(_engine); }

private:
    std::mt19937 _engine;
};

} // namespace quorvell
