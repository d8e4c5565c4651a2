#pragma once

// Avatar pictures: the bounded square PNG a profile publishes, the own
// avatar made from a picked image, a contact's local avatar and the icon
// avatar drawn over a two-colour gradient. Plain functions over bytes and
// images, safe to run on a worker thread (no shared state).

#include <QByteArray>
#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace quorvell {

// A picture that cannot be used; the message is the text the caller shows.
class AvatarImageError : public std::runtime_error {
public:
    explicit AvatarImageError(const QString& message)
        : std::runtime_error(message.toStdString())
    {
    }
};

inline constexpr int64_t kMaxAvatarPngBytes = 512'000;
inline constexpr int64_t kMaxAvatarPngBytesLegacy = 120'000;
inline constexpr int kOwnAvatarSide = 512;
inline constexpr int kMaxContactAvatarSide = 1024;

// PNG with the Paeth filter on every row at compression level 9, one frame;
// empty on failure. Opaque images are written without an alpha channel.
QByteArray encodePngPaethLevel9(const QImage& image);

// The profile picture for publishing: a square PNG of at most 1024 pixels a
// side within maxAvatarPngBytes, or none. A square PNG already within the
// limit is returned as it is.
std::optional<QByteArray> _encodeProfileMetaAvatarPngInternal(
    const QByteArray& bytes, int64_t maxAvatarPngBytes = kMaxAvatarPngBytes);
// The sides tried for a square of side s, largest first.
std::vector<int> avatarCandidateSides(int s);

// The centred square of the smaller side.
QImage centredSquare(const QImage& image);
// The own avatar: the centred square scaled to 512 by 512, as PNG. Throws
// AvatarImageError "Unsupported image" for bytes that do not decode.
QByteArray _prepareMyAvatarPngOnWorker(const QByteArray& bytes);
// A contact's avatar: the centred square, never enlarged, at most 1024 a
// side, as PNG. Throws "Unsupported image".
QByteArray prepareContactAvatarPng(const QByteArray& bytes);

// ---- Icon avatars ----

struct ProfileAvatarGradient {
    uint32_t startArgb;
    uint32_t endArgb;
};
extern const std::array<ProfileAvatarGradient, 19> profileAvatarGradients;

// The image cropped to the pixels whose alpha is above 0; unchanged when
// there is none.
QImage _cropTransparentBounds(const QImage& image);
// The icon over the vertical gradient on a 512 by 512 canvas, as PNG. Throws
// AvatarImageError "Unsupported icon image: <label>".
QByteArray buildAvatarBytesFromIconBytes(
    const QString& label, uint32_t endArgb, uint32_t startArgb, const QByteArray& iconBytes, double iconScale);

} // namespace quorvell
