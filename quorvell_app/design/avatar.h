#pragma once

#include "design/avatar_palette.h"
#include "ui/scoped_value.h"

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>

namespace quorvell {

enum class AvatarShape { round, room };
QString toString(AvatarShape shape);

// The decorative avatar frames of the cosmetics catalogue, as far as an
// avatar needs them: whether an id names a frame, and drawing it over the
// square. Provided at the window's root; without one no frame is drawn.
class AvatarFrameCatalog {
public:
    virtual ~AvatarFrameCatalog() = default;
    virtual bool hasFrame(const QString& frameId) const = 0;
    virtual void paintFrame(QPainter& painter, const QRectF& square, const QString& frameId) const = 0;
};
inline const ScopeKey<std::shared_ptr<const AvatarFrameCatalog>> kAvatarFrames{"avatar_frames"};

// A person's or a room's picture: the photo, else the initials on the
// colours of the seed; optionally framed, with an online dot and a check.
class Avatar : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString name;
        QString seed; // blank: the name chooses the colours
        double size = 40;
        AvatarShape shape = AvatarShape::round;
        QImage image;
        QString frameId;
        std::optional<QRgb> pageColor; // the bg token when none
        std::optional<QRgb> ringColor; // the chatList token when none
        bool online = false;
        bool ticked = false;
    };
    explicit Avatar(Options options, QWidget* parent = nullptr);
    void setOptions(Options options);
    const Options& options() const { return _o; }

    // Font size of the initials as a share of the side.
    static double inkRatio(double size);
    static int initialsWeight(double size);
    // Photos are decoded at the shown size, in steps of 32 pixels; none
    // when there is nothing to decode at.
    static std::optional<int> decodeWidth(double logicalSize, double devicePixelRatio);

    QString initials() const;
    SharedAvatarInk ink() const;
    bool framed() const;
    // The picture inside the square (inset when framed).
    QRectF pictureRect() const;
    QRectF onlineDotRect() const;
    QRectF tickRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Options _o;
    QImage _scaled; // the photo decoded at the shown size
};

} // namespace quorvell
