#pragma once

#include "design/controls.h"
#include "design/overlays.h"
#include "ui/observable.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class DesktopOverlayRoute;

struct DesktopNowPlayingEntry {
    QString title;
    QString subtitle;
};

// What the shared audio player is playing; none when nothing is loaded.
struct DesktopNowPlaying {
    QString title;
    QString subtitle;
    QString sourceId;
    bool playing = false;
    bool loading = false;
    int64_t positionUs = 0;
    int64_t durationUs = 0; // zero or less: not known yet
    QList<DesktopNowPlayingEntry> entries;
    int index = 0;
    double speed = 1.0;

    bool canNext() const { return entries.size() > 1 && index < entries.size() - 1; }
    bool canPrevious() const { return entries.size() >= 2 && index >= 1; }
};

namespace now_playing {
// "m:ss", or "h:mm:ss" from an hour; negative counts as zero.
QString mmss(int64_t microseconds);
// 0.5×, 1×, 1.25×, 2×.
QString desktopSpeedLabel(double speed);
// "1:00 / 3:00", or the position alone while the length is unknown; a
// position past the length shows the length.
QString timeText(const DesktopNowPlaying& p);
// The seek strip's fill, 0..1 (0 while the length is unknown).
double progress(const DesktopNowPlaying& p);
// The volume after a wheel step: down lowers by 0.05, up raises.
std::optional<double> volumeAfterWheel(double volume, double deltaY);
// The slider's value at a height inside its 120-pixel area.
double volumeAtY(double y);
inline constexpr double kMinIslandWidth = 220;
} // namespace now_playing

// The compact player of the title bar. It never talks to the player: every
// control calls back.
class DesktopNowPlayingIsland : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> onToggle;
        std::function<void(int64_t positionUs)> onSeek;
        std::function<void()> onClose;
        std::function<void()> onPrevious;
        std::function<void()> onNext;
        std::function<void(int index)> onSelect;
        std::function<void(const QString& sourceId)> onOpenSource;
        std::function<void(double speed)> onSpeed;
        std::function<void(double volume)> onVolume;
    };
    DesktopNowPlayingIsland(std::optional<DesktopNowPlaying> nowPlaying, Observable<double>* volume,
        Callbacks callbacks, QWidget* parent = nullptr);
    ~DesktopNowPlayingIsland() override;
    void setNowPlaying(std::optional<DesktopNowPlaying> nowPlaying);
    bool shown() const; // there is a track and room for it

    // The parts, for the tests and the popovers' anchors.
    QWidget* previousButton() const { return _previous; }
    QWidget* nextButton() const { return _next; }
    QWidget* playButton() const { return _play; }
    QWidget* titleArea() const { return _title; }
    QWidget* speedChip() const { return _speed; }
    QWidget* volumeButton() const { return _volume; }
    QWidget* closeButton() const { return _close; }
    QWidget* seekStrip() const { return _seek; }
    DesktopOverlayRoute* openPopover() const { return _popover.data(); }
    void toggleList();
    void toggleSpeed();
    void toggleVolume();
    QSize sizeHint() const override { return {440, 34}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _rebuild();
    void _relayout();
    void _closePopover();
    void _openPopover(QWidget* anchor, QWidget* content, double width, double height, int kind);
    std::optional<DesktopNowPlaying> _p;
    Observable<double>* _volumeValue;
    Observable<double>::ListenerId _volumeListener = 0;
    Callbacks _cb;
    QWidget* _previous;
    QWidget* _next;
    QWidget* _play;
    QWidget* _title;
    QWidget* _time;
    QWidget* _speed;
    QWidget* _volume;
    QWidget* _close;
    QWidget* _seek;
    QPointer<DesktopOverlayRoute> _popover;
    int _popoverKind = 0; // 1 list, 2 speed, 3 volume
};

} // namespace quorvell
