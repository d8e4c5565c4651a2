#include "media/attachment_format.h"
#include "media/media_metadata_scrub.h"

#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <cmath>

namespace quorvell {

namespace {

// BE7ACFCB-97A9-42E8-9C71-999491E3AFAC: the XMP packet box.
const QByteArray kXmpUuid = QByteArray::fromHex("BE7ACFCB97A942E89C71999491E3AFAC");
constexpr int kMaxBoxesPerRange = 100'000;

QByteArray readAt(QFile& f, int64_t pos, int64_t count)
{
    if (!f.seek(pos)) {
        throw AttachmentFileError("seek failed");
    }
    return f.read(count);
}

uint32_t beU32(const QByteArray& b, int at)
{
    return qFromBigEndian<quint32>(b.constData() + at);
}

std::optional<std::vector<IsoBox>> fileBoxesAt(QFile& f, int64_t start, int64_t end)
{
    std::vector<IsoBox> list;
    while (start + 8 <= end) {
        const QByteArray head = readAt(f, start, 16);
        if (head.size() < 8) {
            return std::nullopt;
        }
        IsoBox box;
        box.start = start;
        box.type = head.mid(4, 4);
        int64_t size = beU32(head, 0);
        if (size == 1) {
            if (head.size() < 16) {
                return std::nullopt;
            }
            const quint64 big = qFromBigEndian<quint64>(head.constData() + 8);
            if (big > static_cast<quint64>(end)) {
                return std::nullopt;
            }
            size = static_cast<int64_t>(big);
            box.headerSize = 16;
        } else if (size == 0) {
            size = end - start;
        }
        if (size < box.headerSize || start + size > end) {
            return std::nullopt;
        }
        box.end = start + size;
        list.push_back(box);
        if (list.size() > static_cast<size_t>(kMaxBoxesPerRange)) {
            return std::nullopt;
        }
        start = box.end;
    }
    return list;
}

bool isIsoStart(const QByteArray& type)
{
    return type == "ftyp" || type == "moov" || type == "mdat" || type == "wide" || type == "free" || type == "skip";
}

// The dimension reader's box: type, content start and end.
struct DimsBox {
    QByteArray type;
    int64_t content = 0;
    int64_t end = 0;
};

std::optional<DimsBox> readBoxHeader(QFile& f, int64_t pos, int64_t end)
{
    if (end - pos < 8) {
        return std::nullopt;
    }
    const QByteArray head = readAt(f, pos, end - pos < 16 ? 8 : 16);
    if (head.size() < 8) {
        return std::nullopt;
    }
    int64_t size = beU32(head, 0);
    int header = 8;
    if (size == 1) {
        if (head.size() < 16) {
            return std::nullopt;
        }
        size = static_cast<int64_t>(qFromBigEndian<quint64>(head.constData() + 8));
        header = 16;
    } else if (size == 0) {
        size = end - pos;
    }
    if (size < header || pos + size > end || size < 0) {
        return std::nullopt;
    }
    return DimsBox{head.mid(4, 4), pos + header, pos + size};
}

std::optional<DimsBox> findBox(QFile& f, int64_t start, int64_t end, const char* wanted)
{
    int64_t pos = start;
    for (int i = 0; i < 4096 && end - pos >= 8; ++i) {
        const auto box = readBoxHeader(f, pos, end);
        if (!box) {
            return std::nullopt;
        }
        if (box->type == wanted) {
            return box;
        }
        pos = box->end;
    }
    return std::nullopt;
}

struct TrackDims {
    MediaDims dims;
    bool video = false;
};

std::optional<TrackDims> readTrack(QFile& f, int64_t start, int64_t end)
{
    const auto tkhd = findBox(f, start, end, "tkhd");
    if (!tkhd) {
        return std::nullopt;
    }
    const QByteArray c = readAt(f, tkhd->content, std::min<int64_t>(tkhd->end - tkhd->content, 104));
    if (c.isEmpty()) {
        return std::nullopt;
    }
    const int matrix = static_cast<uint8_t>(c[0]) == 1 ? 52 : 40;
    if (c.size() < matrix + 44) {
        return std::nullopt;
    }
    auto s32 = [&](int at) { return static_cast<int32_t>(beU32(c, matrix + at)); };
    const int32_t a = s32(0);
    const int32_t b = s32(4);
    const int32_t cc = s32(12);
    const int32_t d = s32(16);
    int width = static_cast<int>(std::lround(beU32(c, matrix + 36) / 65536.0));
    int height = static_cast<int>(std::lround(beU32(c, matrix + 40) / 65536.0));
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    if (a == 0 && d == 0 && b != 0 && cc != 0) {
        std::swap(width, height);
    }
    bool video = false;
    if (const auto mdia = findBox(f, start, end, "mdia")) {
        if (const auto hdlr = findBox(f, mdia->content, mdia->end, "hdlr")) {
            if (hdlr->end - hdlr->content >= 12) {
                video = readAt(f, hdlr->content + 8, 4) == "vide";
            }
        }
    }
    return TrackDims{{height, width}, video};
}

} // namespace

std::optional<std::vector<int64_t>> findVideoMetadataBoxes(const QString& path)
{
    try {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const int64_t length = f.size();
        const QByteArray head = readAt(f, 0, 12);
        if (head.size() < 8 || !isIsoStart(head.mid(4, 4))) {
            return std::nullopt;
        }
        const auto top = fileBoxesAt(f, 0, length);
        if (!top) {
            return std::nullopt;
        }
        std::vector<int64_t> marked;
        for (const auto& box : *top) {
            const int64_t content = box.start + box.headerSize;
            if (box.type == "uuid" && box.end - content >= 16) {
                if (readAt(f, content, 16) == kXmpUuid) {
                    marked.push_back(box.start + 4);
                }
            } else if (box.type == "moov") {
                const auto children = fileBoxesAt(f, content, box.end);
                if (!children) {
                    return std::nullopt;
                }
                for (const auto& child : *children) {
                    if (child.type == "udta" || child.type == "meta") {
                        marked.push_back(child.start + 4);
                    } else if (child.type == "trak") {
                        const auto inner = fileBoxesAt(f, child.start + child.headerSize, child.end);
                        if (!inner) {
                            return std::nullopt;
                        }
                        for (const auto& t : *inner) {
                            if (t.type == "udta" || t.type == "meta") {
                                marked.push_back(t.start + 4);
                            }
                        }
                    }
                }
            }
        }
        return marked;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void applyVideoMetadataPatches(const QString& path, const std::vector<int64_t>& offsets)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite)) {
        throw AttachmentFileError("cannot open the video copy for writing");
    }
    for (const int64_t offset : offsets) {
        if (!f.seek(offset) || f.write("free", 4) != 4) {
            throw AttachmentFileError("cannot patch the video copy");
        }
    }
    if (!f.flush()) {
        throw AttachmentFileError("cannot flush the video copy");
    }
}

VideoScrubRoute videoScrubRouteFor(const QString& path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray head = f.read(12);
        if (head.size() >= 8 && isIsoStart(head.mid(4, 4))) {
            return VideoScrubRoute::patchInPlace;
        }
    }
    return VideoScrubRoute::remux;
}

std::optional<MediaDims> readImageHeaderDims(const QString& path)
{
    QImageReader reader(path);
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() <= 0) {
        return std::nullopt;
    }
    return MediaDims{size.height(), size.width()};
}

std::optional<MediaDims> readVideoHeaderDims(const QString& path)
{
    try {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const int64_t length = f.size();
        const auto moov = findBox(f, 0, length, "moov");
        if (!moov) {
            return std::nullopt;
        }
        std::optional<MediaDims> firstOther;
        int64_t pos = moov->content;
        for (int i = 0; i < 256 && moov->end - pos >= 8; ++i) {
            const auto child = readBoxHeader(f, pos, moov->end);
            if (!child) {
                break;
            }
            if (child->type == "trak") {
                if (const auto track = readTrack(f, child->content, child->end)) {
                    if (track->video) {
                        return track->dims;
                    }
                    if (!firstOther) {
                        firstOther = track->dims;
                    }
                }
            }
            pos = child->end;
        }
        return firstOther;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quorvell
