#pragma once

// Shrinks a photo before it is sent so that its longer side fits a limit,
// as a JPEG in the private media work folder. GIFs are never touched (the
// animation would be lost) and a JPEG that already fits is sent as it is.
// Never fails: on any problem the input path comes back.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvell {

class PathProvider;

inline constexpr int kPhotoJpegQuality = 86;

QCoro::Task<QString> downscalePhotoForSend(const PathProvider& paths, QString path, int longerSideLimit);
// RGBA (premultiplied) pixels to JPEG, transparency flattened onto white.
QByteArray _encodeJpeg(QByteArray rgba, int width, int height, int quality);

} // namespace quorvell
