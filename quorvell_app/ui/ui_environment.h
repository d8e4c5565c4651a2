#pragma once

#include "ui/scoped_value.h"

#include <QWidget>

namespace quorvell {

class ChangeHub;
class FrameClock;
class ImageCache;
class ReducedMotion;
class Scheduler;

// What every widget of a window finds above itself: the runtime's
// scheduler, the frame clock, the reduced-motion setting, the image cache
// and the controller's change hub (for ChangeListener). The window's root
// provides it; widgets look it up.
struct UiEnvironment {
    Scheduler* scheduler = nullptr;
    FrameClock* frameClock = nullptr;
    ReducedMotion* motion = nullptr;
    ImageCache* images = nullptr;
    ChangeHub* changes = nullptr;

    bool operator==(const UiEnvironment& o) const
    {
        return scheduler == o.scheduler && frameClock == o.frameClock && motion == o.motion && images == o.images
            && changes == o.changes;
    }

    // The environment above `widget`; throws std::logic_error when the
    // widget is not inside a window that provides one.
    static const UiEnvironment& of(const QWidget* widget);
    // Motion-aware duration: zero while motion is reduced.
    static int64_t duration(const QWidget* widget, int64_t ms);
};

inline const ScopeKey<UiEnvironment> kUiEnvironment{"ui_environment"};

} // namespace quorvell
