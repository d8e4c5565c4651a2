#pragma once

// A shown top-level window in virtual time: a manual scheduler, a frame
// clock on it and a reduced-motion setting, provided to the window's widgets.

#include "core/scheduler.h"
#include "ui/frame_clock.h"
#include "ui/image_cache.h"
#include "ui/reduced_motion.h"
#include "ui/ui_environment.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

namespace quorvell::test {

class UiFixture : public ::testing::Test {
protected:
    UiFixture()
    {
        scope::provide(&window, kUiEnvironment, UiEnvironment{&scheduler, &clock, &motion, &images});
        window.resize(320, 240);
        window.show();
    }
    // One frame of virtual time, and what the event loop has ready.
    void frames(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            scheduler.advanceMs(FrameClock::kFrameIntervalMs);
            QCoreApplication::processEvents();
        }
    }
    void drain()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
        }
    }

    ManualScheduler scheduler;
    FrameClock clock{scheduler};
    ReducedMotion motion{false};
    ImageCache images{8 << 20};
    QWidget window;
};

} // namespace quorvell::test
