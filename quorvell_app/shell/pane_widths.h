#pragma once

#include <optional>

namespace quorvell::panes {

// Widths of the main window's panes, in pixels.
inline constexpr double kThreadMin = 460;
inline constexpr double kListMin = 260;
inline constexpr double kListDefault = 322;
inline constexpr double kListCompact = 76;
inline constexpr double kCollapseBelow = 168;
inline constexpr double kDetailsMin = 260;
inline constexpr double kDetailsMax = 720;
inline constexpr double kDetailsDefault = 330;

struct DetailsLayout {
    double detailsWidth;
    double listWidth;
    bool operator==(const DetailsLayout&) const = default;
};

struct ListDragResult {
    double listWidth;
    std::optional<double> detailsWidth; // none: no details panel open
    bool collapsed;
    bool operator==(const ListDragResult&) const = default;
};

// A window width of zero or less, infinite or not a number means no layout
// yet: no ceiling and no squeezing.
bool usableWindowWidth(double windowWidth);

// The widest list pane the window allows (infinity without a usable width).
double listCeiling(double windowWidth, double fixedWidth, double reservedRight = 0);
ListDragResult listEdgeAt(
    std::optional<double> detailsWidth, double windowWidth, double requestedListWidth, double fixedWidth);
// The divider sits left of the panel: dragging it left widens the panel.
double dragDetailsEdge(double windowWidth, double delta, double listMin, double fixedWidth, double currentDetailsWidth);
// Narrows first the list, then the panel, so the thread keeps 460 pixels
// where it can.
DetailsLayout resolveDetailsLayout(
    double windowWidth, double detailsWidth, double listWidth, double listMin, double fixedWidth);

} // namespace quorvell::panes
