// The width rules of the list, thread and details panes.

#include "shell/pane_widths.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvell::panes {

bool usableWindowWidth(double windowWidth)
{
    return std::isfinite(windowWidth) && windowWidth > 0;
}

double listCeiling(double windowWidth, double fixedWidth, double reservedRight)
{
    if (!usableWindowWidth(windowWidth)) {
        return std::numeric_limits<double>::infinity();
    }
    return std::max(kListMin, windowWidth - fixedWidth - kThreadMin - reservedRight);
}

ListDragResult listEdgeAt(
    std::optional<double> detailsWidth, double windowWidth, double requestedListWidth, double fixedWidth)
{
    const bool collapsed = requestedListWidth < kCollapseBelow;
    const double list = collapsed ? kListCompact
                                  : std::clamp(requestedListWidth, kListMin,
                                      listCeiling(windowWidth, fixedWidth, detailsWidth ? kDetailsMin : 0));
    if (!detailsWidth) {
        return {list, std::nullopt, collapsed};
    }
    const double details = std::max(kDetailsMin, std::min(*detailsWidth, windowWidth - fixedWidth - kThreadMin - list));
    return {list, details, collapsed};
}

double dragDetailsEdge(double windowWidth, double delta, double listMin, double fixedWidth, double currentDetailsWidth)
{
    double cap = usableWindowWidth(windowWidth) ? windowWidth - fixedWidth - kThreadMin - listMin : kDetailsMax;
    cap = std::max(kDetailsMin, std::min(cap, kDetailsMax));
    return std::clamp(currentDetailsWidth - delta, kDetailsMin, cap);
}

DetailsLayout resolveDetailsLayout(
    double windowWidth, double detailsWidth, double listWidth, double listMin, double fixedWidth)
{
    if (!usableWindowWidth(windowWidth)) {
        return {detailsWidth, listWidth};
    }
    double shortfall = kThreadMin - (windowWidth - fixedWidth - listWidth - detailsWidth);
    if (shortfall <= 0) {
        return {detailsWidth, listWidth};
    }
    const double fromList = std::min(shortfall, std::max(0.0, listWidth - listMin));
    listWidth -= fromList;
    shortfall -= fromList;
    const double fromDetails = std::min(shortfall, std::max(0.0, detailsWidth - kDetailsMin));
    detailsWidth -= fromDetails;
    return {detailsWidth, listWidth};
}

} // namespace quorvell::panes
