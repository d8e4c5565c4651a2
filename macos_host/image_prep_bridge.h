#pragma once

#include "channels/channel_bus.h"
#include "media_module.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <optional>

struct ImagePrepResult {
    QString path;
    int width = 0;
    int height = 0;
    QString mime;
};

// Re-encodes a picture for sending or showing: decodes it (JPEG, PNG, GIF,
// BMP, TIFF, WebP through Qt's image plugins; HEIC/HEIF through libheif),
// turns it upright by its orientation, shrinks it so its longer side is at
// most `maxSide` (never enlarges), converts it to sRGB and writes only its
// pixels: PNG when it has alpha, JPEG at `quality` (0..1) otherwise. No text,
// no camera or place data and no colour profile reach the output. Nothing
// when the source cannot be read, is larger than `pixelCap` pixels by its
// header (four times that for a decoder that scales while decoding), or the
// output cannot be written. Only a HEIF picture loads the media module; when
// it cannot be loaded this throws MediaModuleUnavailable.
std::optional<ImagePrepResult> transcodeImage(
    MediaModule& media, const QString& path, const QString& outPath, int64_t maxSide, double quality, int64_t pixelCap);

// "quorvell/image_prep": "transcode" on a serial worker of its own, so two
// requests never decode at the same time. A HEIF picture without the media
// module answers the error kMediaUnavailable.
class ImagePrepBridge final : public QObject {
    Q_OBJECT
public:
    // Pictures larger than this are refused from their header, before
    // anything is decoded: a small file can announce a picture of gigabytes.
    // 120 million pixels still takes the largest phone-camera photos.
    // A decoder that scales while decoding (JPEG, down to an eighth of
    // each side) holds far fewer pixels, so it may take four times as many.
    static constexpr int64_t kMaxPixels = 120'000'000;
    static constexpr int64_t kScaledDecodeFactor = 4;

    explicit ImagePrepBridge(std::shared_ptr<MediaModule> media, QObject* parent = nullptr);
    ~ImagePrepBridge() override;
    void attach(quorvell::ChannelBus& bus);

private:
    std::shared_ptr<MediaModule> _media;
    QThreadPool _worker;
};
