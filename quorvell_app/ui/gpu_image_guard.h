#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace quorvell {

class FrameClock;
class Ticker;

// Looks after pictures kept ready for drawing (sprite atlases, glyph
// images, glow sprites). Caches register a reset once; every return to the
// foreground after the application was hidden or suspended runs each reset,
// so the caches are made again. A view that stops showing a picture hands it
// to disposeAfterFrames, which keeps it through the frame in progress and
// the next one, so no frame still drawing it meets a released picture.
// One per runtime, owned by the window's root.
class GpuImageGuard : public QObject {
    Q_OBJECT
public:
    static constexpr int kFramesBeforeRelease = 2;

    // Without a frame clock pictures are released at once.
    explicit GpuImageGuard(FrameClock* clock, QObject* parent = nullptr);
    ~GpuImageGuard() override;

    // Appends reset; resets are never removed. Listens to the application's
    // state from the first call made once the application exists.
    void registerReset(std::function<void()> reset);
    // Releases image (drops this reference) after two frame ends; asks for
    // the frames itself, so the release happens while nothing else animates.
    void disposeAfterFrames(std::shared_ptr<const void> image);

    // The application's state as the platform reports it.
    void onApplicationState(Qt::ApplicationState state);
    bool away() const { return _away; }
    size_t pendingCount() const { return _pending.size(); }

private:
    void _install();
    void _resetAll();
    void _frameEnded();

    FrameClock* _clock;
    std::vector<std::function<void()>> _resets;
    bool _installed = false;
    bool _away = false;
    struct Pending {
        std::shared_ptr<const void> image;
        int framesSeen = 0;
    };
    std::vector<Pending> _pending;
    std::unique_ptr<Ticker> _frames;
};

} // namespace quorvell
