#pragma once

// Removes metadata from photos and videos without touching the picture.
// Images: kept parts are copied byte for byte (JPEG keeps only its
// orientation, PNG its rendering chunks, WebP loses EXIF/XMP, GIF its
// comments and foreign application blocks, HEIF/AVIF has its EXIF and XMP
// items zeroed in place). MP4/QuickTime: user-data, metadata and XMP boxes
// are renamed "free" in place, so every sample offset stays valid.
//
// A container this code cannot clean byte-wise is never passed through as it
// is: the caller re-encodes it (reencodeImagePixelsOnly, or FFmpeg for
// videos) or refuses to send it.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvell {

enum class ScrubImageFormat { jpeg, png, webp, gif, heif, tiff, other };
QString toText(ScrubImageFormat format);
ScrubImageFormat sniffImageFormat(const QByteArray& bytes);

struct ImageScrubResult {
    enum class Kind {
        cleaned, // metadata removed: send `bytes`
        unchanged, // nothing to remove: send the input as it is
        unscrubbable, // damaged, TIFF, an unknown format or an unhandled layout: re-encode or refuse
    };
    Kind kind = Kind::unscrubbable;
    QByteArray bytes; // only for cleaned
};

ImageScrubResult scrubImageMetadata(const QByteArray& bytes);

// A 26-byte big-endian TIFF block holding only the orientation (1..8).
QByteArray minimalOrientationTiff(int orientation);

// Decodes the picture and writes its pixels alone as PNG (or JPEG at
// quality 92 when the source is opaque and `preferJpeg`); none when the
// bytes do not decode. For formats the byte-wise scrubber cannot clean.
std::optional<QByteArray> reencodeImagePixelsOnly(const QByteArray& bytes, bool preferJpeg = false);

struct IsoBox {
    int64_t start = 0;
    int headerSize = 8;
    int64_t end = 0;
    QByteArray type;
};
// The boxes covering [start, end) of an ISO media buffer; none when malformed.
std::optional<std::vector<IsoBox>> _boxes(const QByteArray& bytes, int64_t start, int64_t end);

// Offsets (box start + 4) of the type fields of an MP4/QuickTime file's
// metadata boxes; none when the file is not an ISO media file or its box
// tree is malformed. Reads headers only.
std::optional<std::vector<int64_t>> findVideoMetadataBoxes(const QString& path);
// Writes "free" at every offset and flushes; throws AttachmentFileError on a
// write failure.
void applyVideoMetadataPatches(const QString& path, const std::vector<int64_t>& offsets);

// How a video is made safe to send.
enum class VideoScrubRoute {
    patchInPlace, // ISO media: rename metadata boxes in a copy
    remux, // another container (WebM, Matroska, AVI, ...): copy the streams without metadata through FFmpeg
};
VideoScrubRoute videoScrubRouteFor(const QString& path);

struct MediaDims {
    int height = 0;
    int width = 0;
    bool operator==(const MediaDims&) const = default;
};
// Pixel size from the encoded header (nothing decoded).
std::optional<MediaDims> readImageHeaderDims(const QString& path);
// Display size of an MP4/QuickTime video's track (video track first),
// quarter turns applied.
std::optional<MediaDims> readVideoHeaderDims(const QString& path);

} // namespace quorvell
