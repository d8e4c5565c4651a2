#include "media/media_metadata_scrub.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <array>
#include <stdexcept>

namespace quorvell {

namespace {

using Kind = ImageScrubResult::Kind;

// A read past the end of the data: the container is damaged.
struct ScrubOutOfRange : std::runtime_error {
    ScrubOutOfRange()
        : std::runtime_error("read past the end")
    {
    }
};

uint8_t byteAt(const QByteArray& b, int64_t at)
{
    if (at < 0 || at >= b.size()) {
        throw ScrubOutOfRange();
    }
    return static_cast<uint8_t>(b.at(static_cast<qsizetype>(at)));
}

uint64_t readN(const QByteArray& b, int64_t at, int count)
{
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        v = (v << 8) | byteAt(b, at + i);
    }
    return v;
}

uint32_t u32be(const QByteArray& b, int64_t at)
{
    return static_cast<uint32_t>(readN(b, at, 4));
}

uint32_t u32le(const QByteArray& b, int64_t at)
{
    return byteAt(b, at) | (byteAt(b, at + 1) << 8) | (byteAt(b, at + 2) << 16)
        | (static_cast<uint32_t>(byteAt(b, at + 3)) << 24);
}

uint16_t u16(const QByteArray& b, int64_t at, bool little)
{
    return little ? static_cast<uint16_t>(byteAt(b, at) | (byteAt(b, at + 1) << 8))
                  : static_cast<uint16_t>(readN(b, at, 2));
}

QByteArray ascii(const QByteArray& b, int64_t at, int64_t count)
{
    if (at < 0 || at + count > b.size()) {
        return {};
    }
    return b.mid(at, count);
}

QByteArray u32leBytes(uint32_t v)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

ImageScrubResult cleaned(QByteArray bytes)
{
    return {Kind::cleaned, std::move(bytes)};
}
ImageScrubResult unchanged()
{
    return {Kind::unchanged, {}};
}
ImageScrubResult unscrubbable()
{
    return {Kind::unscrubbable, {}};
}

// The orientation (1..8) in an EXIF TIFF block, if any.
std::optional<int> exifOrientation(const QByteArray& b, int64_t start, int64_t length)
{
    if (length < 8 || start + length > b.size()) {
        return std::nullopt;
    }
    const QByteArray order = b.mid(start, 2);
    bool little = false;
    if (order == "II") {
        little = true;
    } else if (order != "MM") {
        return std::nullopt;
    }
    const uint32_t ifd = little ? u32le(b, start + 4) : u32be(b, start + 4);
    if (ifd < 8 || static_cast<int64_t>(ifd) + 2 > length) {
        return std::nullopt;
    }
    const int count = u16(b, start + ifd, little);
    for (int i = 0; i < count; ++i) {
        const int64_t entry = ifd + 2 + 12LL * i;
        if (entry + 12 > length) {
            return std::nullopt;
        }
        if (u16(b, start + entry, little) == 274) {
            const int value = u16(b, start + entry + 8, little);
            if (value >= 1 && value <= 8) {
                return value;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ImageScrubResult scrubJpeg(const QByteArray& b)
{
    QByteArray out("\xFF\xD8", 2);
    bool changed = false;
    bool exifSeen = false;
    int64_t pos = 2;
    const int64_t n = b.size();
    while (true) {
        if (pos >= n || byteAt(b, pos) != 0xFF) {
            return unscrubbable();
        }
        while (pos < n && byteAt(b, pos) == 0xFF) {
            ++pos;
        }
        if (pos >= n) {
            return unscrubbable();
        }
        const uint8_t m = byteAt(b, pos);
        const int64_t markerPos = pos;
        ++pos;
        if (m == 0xD9) {
            out.append("\xFF\xD9", 2);
            if (pos < n || changed) {
                return cleaned(out);
            }
            return unchanged();
        }
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            out.append(char(0xFF)).append(char(m));
            continue;
        }
        if (pos + 2 > n) {
            return unscrubbable();
        }
        const int64_t len = static_cast<int64_t>(readN(b, pos, 2));
        if (len < 2 || markerPos + 1 + len > n) {
            return unscrubbable();
        }
        const int64_t lenPos = pos;
        const int64_t payload = pos + 2;
        const int64_t payloadLen = len - 2;
        const int64_t segEnd = markerPos + 1 + len;
        auto copySegment = [&] {
            out.append(char(0xFF)).append(char(m));
            out.append(b.constData() + lenPos, len);
        };
        auto starts = [&](const char* text, int64_t minLen, int64_t textLen) {
            return payloadLen >= minLen && ascii(b, payload, textLen) == QByteArray(text, textLen);
        };
        if (m == 0xDA) {
            copySegment();
            int64_t scan = segEnd;
            while (true) {
                if (scan + 1 >= n) {
                    return unscrubbable();
                }
                if (byteAt(b, scan) == 0xFF) {
                    const uint8_t next = byteAt(b, scan + 1);
                    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                        scan += 2;
                        continue;
                    }
                    if (next == 0xFF) {
                        scan += 1;
                        continue;
                    }
                    break;
                }
                ++scan;
            }
            out.append(b.constData() + segEnd, scan - segEnd);
            pos = scan;
            continue;
        }
        pos = segEnd;
        if (m == 0xE0) {
            if (starts("JFIF\0", 5, 5)) {
                copySegment();
            } else {
                changed = true;
            }
        } else if (m == 0xE1) {
            if (!exifSeen && starts("Exif\0\0", 6, 6)) {
                exifSeen = true;
                const auto orientation = exifOrientation(b, payload + 6, len - 8);
                if (!orientation) {
                    changed = true;
                    continue;
                }
                QByteArray seg("\xFF\xE1\x00\x22"
                               "Exif\0\0",
                    10);
                seg += minimalOrientationTiff(*orientation);
                if (b.mid(markerPos - 1, len + 2) != seg) {
                    changed = true;
                }
                out += seg;
            } else {
                changed = true;
            }
        } else if (m == 0xE2) {
            if (starts("ICC_PROFILE\0", 12, 12)) {
                copySegment();
            } else {
                changed = true;
            }
        } else if (m == 0xEE) {
            if (starts("Adobe", 5, 5)) {
                copySegment();
            } else {
                changed = true;
            }
        } else if ((m >= 0xE3 && m <= 0xED) || m == 0xEF || m == 0xFE) {
            changed = true;
        } else {
            copySegment();
        }
    }
}

bool keptPngChunk(const QByteArray& type)
{
    static const std::array<const char*, 20> kKept{"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB",
        "iCCP", "sBIT", "bKGD", "hIST", "pHYs", "sPLT", "acTL", "fcTL", "fdAT", "cICP", "mDCV", "cLLI"};
    for (const char* k : kKept) {
        if (type == k) {
            return true;
        }
    }
    return (static_cast<uint8_t>(type[0]) & 0x20) == 0;
}

ImageScrubResult scrubPng(const QByteArray& b)
{
    QByteArray out = b.left(8);
    bool changed = false;
    int64_t pos = 8;
    const int64_t n = b.size();
    while (true) {
        if (n - pos < 12) {
            return unscrubbable();
        }
        const int64_t len = u32be(b, pos);
        if (len > n || pos + 12 + len > n) {
            return unscrubbable();
        }
        const QByteArray type = b.mid(pos + 4, 4);
        if (keptPngChunk(type)) {
            out.append(b.constData() + pos, 12 + len);
        } else {
            changed = true;
        }
        pos += 12 + len;
        if (type == "IEND") {
            break;
        }
    }
    if (pos < n || changed) {
        return cleaned(out);
    }
    return unchanged();
}

ImageScrubResult scrubWebp(const QByteArray& b)
{
    const int64_t size = u32le(b, 4);
    const int64_t riffEnd = size + 8;
    if (size < 4 || riffEnd > b.size()) {
        return unscrubbable();
    }
    bool changed = b.size() > riffEnd;
    QByteArray chunks;
    int64_t vp8x = -1;
    int64_t pos = 12;
    while (pos + 8 <= riffEnd) {
        const QByteArray type = b.mid(pos, 4);
        const int64_t z = u32le(b, pos + 4);
        const int64_t end = pos + 8 + z + (z % 2);
        if (end > riffEnd + 1) {
            return unscrubbable();
        }
        if (type == "EXIF" || type == "XMP ") {
            changed = true;
        } else {
            if (type == "VP8X") {
                vp8x = chunks.size();
            }
            chunks.append(b.constData() + pos, std::min(end, riffEnd) - pos);
        }
        pos = end;
    }
    if (!changed) {
        return unchanged();
    }
    if (vp8x >= 0 && vp8x + 8 < chunks.size()) {
        chunks[static_cast<qsizetype>(vp8x + 8)]
            = static_cast<char>(static_cast<uint8_t>(chunks[static_cast<qsizetype>(vp8x + 8)]) & 0xF3);
    }
    return cleaned(QByteArray("RIFF") + u32leBytes(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks);
}

// Position after a chain of sub-blocks starting at `pos`.
int64_t skipSubBlocks(const QByteArray& b, int64_t pos)
{
    while (true) {
        const int size = byteAt(b, pos);
        ++pos;
        if (size == 0) {
            return pos;
        }
        pos += size;
        if (pos > b.size()) {
            throw ScrubOutOfRange();
        }
    }
}

ImageScrubResult scrubGif(const QByteArray& b)
{
    const int64_t n = b.size();
    if (n < 13) {
        return unscrubbable();
    }
    const uint8_t flags = byteAt(b, 10);
    int64_t pos = 13 + ((flags & 0x80) ? 3 * (1 << ((flags & 0x07) + 1)) : 0);
    if (pos > n) {
        return unscrubbable();
    }
    QByteArray out = b.left(pos);
    bool changed = false;
    while (pos < n) {
        const uint8_t block = byteAt(b, pos);
        if (block == 0x3B) {
            out.append(char(0x3B));
            if (pos + 1 < n || changed) {
                return cleaned(out);
            }
            return unchanged();
        }
        if (block == 0x21) {
            const uint8_t label = byteAt(b, pos + 1);
            const int64_t end = skipSubBlocks(b, pos + 2);
            bool keep = true;
            if (label == 0xFE) {
                keep = false;
            } else if (label == 0xFF) {
                const QByteArray app = ascii(b, pos + 3, 11);
                keep = byteAt(b, pos + 2) == 11 && (app == "NETSCAPE2.0" || app == "ANIMEXTS1.0");
            }
            if (keep) {
                out.append(b.constData() + pos, end - pos);
            } else {
                changed = true;
            }
            pos = end;
        } else if (block == 0x2C) {
            if (pos + 10 > n) {
                return unscrubbable();
            }
            const uint8_t local = byteAt(b, pos + 9);
            int64_t at = pos + 10 + ((local & 0x80) ? 3 * (1 << ((local & 0x07) + 1)) : 0);
            byteAt(b, at); // the LZW minimum code size
            const int64_t end = skipSubBlocks(b, at + 1);
            out.append(b.constData() + pos, end - pos);
            pos = end;
        } else {
            return unscrubbable();
        }
    }
    return unscrubbable();
}

ImageScrubResult scrubHeif(const QByteArray& b)
{
    const auto top = _boxes(b, 0, b.size());
    if (!top) {
        return unscrubbable();
    }
    const IsoBox* meta = nullptr;
    for (const auto& box : *top) {
        if (box.type == "meta") {
            meta = &box;
            break;
        }
    }
    if (!meta) {
        return unchanged();
    }
    const auto children = _boxes(b, meta->start + meta->headerSize + 4, meta->end);
    if (!children) {
        return unscrubbable();
    }
    std::optional<IsoBox> iinf;
    std::optional<IsoBox> iloc;
    std::optional<IsoBox> idat;
    for (const auto& c : *children) {
        if (c.type == "iinf") {
            iinf = c;
        } else if (c.type == "iloc") {
            iloc = c;
        } else if (c.type == "idat") {
            idat = c;
        }
    }
    if (!iinf || !iloc) {
        return unchanged();
    }
    // Metadata items from the item infos.
    const int64_t iinfBody = iinf->start + iinf->headerSize;
    const int iinfVersion = byteAt(b, iinfBody);
    const int64_t entriesAt = iinfBody + 4 + (iinfVersion == 0 ? 2 : 4);
    const auto entries = _boxes(b, entriesAt, iinf->end);
    if (!entries) {
        return unscrubbable();
    }
    std::vector<uint32_t> metaItems;
    for (const auto& e : *entries) {
        if (e.type != "infe") {
            continue;
        }
        const int64_t body = e.start + e.headerSize;
        const int version = byteAt(b, body);
        if (version < 2) {
            continue;
        }
        const int idBytes = version == 2 ? 2 : 4;
        const uint32_t itemId = static_cast<uint32_t>(readN(b, body + 4, idBytes));
        const int64_t typeAt = body + 4 + idBytes + 2;
        if (typeAt + 4 > e.end) {
            continue;
        }
        const QByteArray type = b.mid(typeAt, 4);
        bool isMeta = type == "Exif";
        if (type == "mime") {
            int64_t at = typeAt + 4;
            while (at < e.end && b.at(static_cast<qsizetype>(at)) != '\0') {
                ++at; // the item name
            }
            ++at;
            int64_t endText = at;
            while (endText < e.end && b.at(static_cast<qsizetype>(endText)) != '\0') {
                ++endText;
            }
            const QByteArray contentType = at < e.end ? b.mid(at, endText - at).toLower() : QByteArray();
            isMeta = contentType.contains("xmp") || contentType.contains("rdf+xml");
        }
        if (isMeta) {
            metaItems.push_back(itemId);
        }
    }
    if (metaItems.empty()) {
        return unchanged();
    }
    // Item locations.
    const int64_t body = iloc->start + iloc->headerSize;
    const int v = byteAt(b, body);
    const int offsetSize = byteAt(b, body + 4) >> 4;
    const int lengthSize = byteAt(b, body + 4) & 0x0F;
    const int baseSize = byteAt(b, body + 5) >> 4;
    const int indexSize = (v == 1 || v == 2) ? (byteAt(b, body + 5) & 0x0F) : 0;
    const int idWidth = v < 2 ? 2 : 4;
    int64_t at = body + 6;
    const uint32_t count = static_cast<uint32_t>(readN(b, at, idWidth));
    at += idWidth;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t itemId = static_cast<uint32_t>(readN(b, at, idWidth));
        at += idWidth;
        int method = 0;
        if (v == 1 || v == 2) {
            method = static_cast<int>(readN(b, at, 2) & 0x0F);
            at += 2;
        }
        at += 2; // data reference index
        const int64_t base = static_cast<int64_t>(readN(b, at, baseSize));
        at += baseSize;
        const int extents = static_cast<int>(readN(b, at, 2));
        at += 2;
        const bool wanted = std::find(metaItems.begin(), metaItems.end(), itemId) != metaItems.end();
        for (int x = 0; x < extents; ++x) {
            at += indexSize;
            const int64_t offset = static_cast<int64_t>(readN(b, at, offsetSize));
            at += offsetSize;
            const int64_t length = static_cast<int64_t>(readN(b, at, lengthSize));
            at += lengthSize;
            if (at > iloc->end) {
                return unscrubbable();
            }
            if (!wanted) {
                continue;
            }
            int64_t start = 0;
            if (method == 0) {
                start = base + offset;
            } else if (method == 1) {
                if (!idat) {
                    return unscrubbable();
                }
                start = idat->start + idat->headerSize + base + offset;
            } else {
                return unscrubbable();
            }
            const int64_t end = length == 0 ? b.size() : start + length;
            if (start < 0 || start > end || end > b.size()) {
                return unscrubbable();
            }
            ranges.emplace_back(start, end);
        }
    }
    if (ranges.empty()) {
        return unchanged();
    }
    QByteArray out = b;
    for (const auto& [s, e] : ranges) {
        std::fill(out.begin() + s, out.begin() + e, '\0');
    }
    return cleaned(out);
}

} // namespace

QString toText(ScrubImageFormat format)
{
    static constexpr std::array<const char*, 7> kNames{"jpeg", "png", "webp", "gif", "heif", "tiff", "other"};
    return QLatin1String(kNames[static_cast<size_t>(format)]);
}

ScrubImageFormat sniffImageFormat(const QByteArray& b)
{
    if (b.size() >= 3 && b.startsWith("\xFF\xD8\xFF")) {
        return ScrubImageFormat::jpeg;
    }
    if (b.size() >= 8 && b.startsWith("\x89PNG\r\n\x1A\n")) {
        return ScrubImageFormat::png;
    }
    if (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP") {
        return ScrubImageFormat::webp;
    }
    if (b.size() >= 6 && b.startsWith("GIF")) {
        return ScrubImageFormat::gif;
    }
    if (b.size() >= 4 && (b.startsWith(QByteArray("II\x2A\x00", 4)) || b.startsWith(QByteArray("MM\x00\x2A", 4)))) {
        return ScrubImageFormat::tiff;
    }
    if (b.size() >= 12 && b.mid(4, 4) == "ftyp") {
        static const std::array<const char*, 14> kBrands{"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs",
            "mif1", "msf1", "mif2", "avif", "avis", "avio"};
        int64_t size = u32be(b, 0);
        if (size < 16 || size > b.size()) {
            size = 12;
        }
        for (int64_t at = 8; at + 4 <= size; at += (at == 8 ? 8 : 4)) {
            const QByteArray brand = b.mid(at, 4);
            for (const char* k : kBrands) {
                if (brand == k) {
                    return ScrubImageFormat::heif;
                }
            }
        }
    }
    return ScrubImageFormat::other;
}

QByteArray minimalOrientationTiff(int orientation)
{
    QByteArray t("MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18);
    t.append(static_cast<char>((orientation >> 8) & 0xFF));
    t.append(static_cast<char>(orientation & 0xFF));
    t.append(QByteArray(6, '\0'));
    return t;
}

std::optional<std::vector<IsoBox>> _boxes(const QByteArray& b, int64_t start, int64_t end)
{
    std::vector<IsoBox> list;
    int64_t pos = start;
    while (end - pos >= 8) {
        IsoBox box;
        box.start = pos;
        int64_t size = u32be(b, pos);
        box.type = ascii(b, pos + 4, 4);
        if (size == 1) {
            if (end - pos < 16) {
                return std::nullopt;
            }
            const uint64_t big = readN(b, pos + 8, 8);
            if (big > static_cast<uint64_t>(end)) {
                return std::nullopt;
            }
            size = static_cast<int64_t>(big);
            box.headerSize = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < box.headerSize || pos + size > end) {
            return std::nullopt;
        }
        box.end = pos + size;
        list.push_back(box);
        pos = box.end;
    }
    return list;
}

ImageScrubResult scrubImageMetadata(const QByteArray& bytes)
{
    try {
        switch (sniffImageFormat(bytes)) {
        case ScrubImageFormat::jpeg:
            return scrubJpeg(bytes);
        case ScrubImageFormat::png:
            return scrubPng(bytes);
        case ScrubImageFormat::webp:
            return scrubWebp(bytes);
        case ScrubImageFormat::gif:
            return scrubGif(bytes);
        case ScrubImageFormat::heif:
            return scrubHeif(bytes);
        case ScrubImageFormat::tiff:
        case ScrubImageFormat::other:
            // An unknown container may carry metadata this code cannot see
            // (BMP, ICO, JPEG XL, ...): it is re-encoded, never passed on.
            return unscrubbable();
        }
    } catch (const std::exception&) {
        return unscrubbable();
    }
    return unscrubbable();
}

std::optional<QByteArray> reencodeImagePixelsOnly(const QByteArray& bytes, bool preferJpeg)
{
    QBuffer in;
    in.setData(bytes);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in);
    reader.setAutoTransform(true); // the orientation is applied to the pixels
    const QSize size = reader.size();
    // The header's size before decoding: a crafted header cannot make the
    // decoder allocate without bound.
    if (!size.isValid() || static_cast<int64_t>(size.width()) * size.height() > 100'000'000) {
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    const bool jpeg = preferJpeg && !image.hasAlphaChannel();
    QImageWriter writer(&buffer, jpeg ? "jpeg" : "png");
    if (jpeg) {
        writer.setQuality(92);
    }
    if (!writer.write(image)) {
        return std::nullopt;
    }
    return out;
}

} // namespace quorvell
