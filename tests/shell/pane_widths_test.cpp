// The pane width rules as tables.

#include "shell/pane_widths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorvell::panes;

TEST(PaneWidths, ListCeiling)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double window, fixed, reserved, ceiling;
    } cases[] = {
        {1200, 1, 0, 739},
        {1200, 9, 260, 471},
        {900, 1, 0, 439},
        {600, 1, 0, 260}, // never below the list minimum
        {0, 1, 0, inf},
        {-5, 1, 0, inf},
        {nan, 1, 0, inf},
        {inf, 1, 0, inf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listCeiling(c.window, c.fixed, c.reserved), c.ceiling) << c.window << " " << c.fixed;
    }
}

TEST(PaneWidths, ListEdgeAt)
{
    struct Case {
        std::optional<double> details;
        double window, requested;
        ListDragResult expected;
    } cases[] = {
        {std::nullopt, 1200, 167, {76, std::nullopt, true}},
        {std::nullopt, 1200, 168, {260, std::nullopt, false}},
        {std::nullopt, 1200, 900, {739, std::nullopt, false}},
        {330, 1200, 900, {471, 260, false}}, // the ceiling is 260 lower with the panel open
        {330, 1400, 400, {400, 330, false}},
        {330, 1200, 400, {400, 330, false}},
        {330, 1100, 400, {371, 260, false}},
        {330, 1200, 100, {76, 330, true}},
    };
    for (const auto& c : cases) {
        const double fixed = c.details ? 9 : 1;
        EXPECT_EQ(listEdgeAt(c.details, c.window, c.requested, fixed), c.expected) << c.window << " " << c.requested;
    }
}

TEST(PaneWidths, DragDetailsEdge)
{
    struct Case {
        double window, delta, listMin, current, expected;
    } cases[] = {
        {1400, -100, 260, 330, 430}, // dragging left widens
        {1400, 100, 260, 330, 260}, {1400, -1000, 260, 330, 671}, // capped by the thread
        {3000, -1000, 260, 330, 720}, // and by the maximum
        {0, -1000, 260, 330, 720}, // no layout yet: the maximum alone
        {800, -50, 260, 330, 260}, // no room at all: the minimum
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dragDetailsEdge(c.window, c.delta, c.listMin, 9, c.current), c.expected)
            << c.window << " " << c.delta;
    }
}

TEST(PaneWidths, ResolveDetailsLayoutNarrowsTheListFirst)
{
    struct Case {
        double window, list, listMin;
        DetailsLayout expected;
    } cases[] = {
        {1400, 322, 260, {330, 322}},
        {1100, 322, 260, {330, 301}},
        {1000, 322, 260, {271, 260}},
        {900, 322, 260, {260, 260}}, // the thread is left with 371
        {700, 76, 76, {260, 76}}, // a compact list gives nothing: only the panel narrows
        {std::numeric_limits<double>::quiet_NaN(), 322, 260, {330, 322}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveDetailsLayout(c.window, 330, c.list, c.listMin, 9), c.expected) << c.window;
    }
}
