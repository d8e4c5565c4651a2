#pragma once

#include "shell/pane_widths.h"
#include "ui/observable.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvell {

class PreferencesStore;
class Scheduler;

enum class DesktopSection { chats, rooms, calls, contacts };
QString toText(DesktopSection section);

// The shell's own state without any widget: the section shown, the details
// panel, the pane widths and their storage, and the request counters through
// which the shortcuts reach the section views. The shell widget lays out
// what this says and calls back into it.
class DesktopShellState {
public:
    static constexpr const char* kListWidthKey = "desktop_pane_list_w_v1";
    static constexpr const char* kListCompactKey = "desktop_pane_list_compact_v1";
    static constexpr const char* kDetailsWidthKey = "desktop_pane_details_w_v1";
    static constexpr const char* kDetailsOpenKey = "desktop_pane_details_open_v1";
    static constexpr int64_t kPersistDelayMs = 400;

    // prefs may be null (nothing stored); onChange runs after every change
    // that needs a new layout.
    DesktopShellState(DesktopSection initialSection, Scheduler& scheduler, PreferencesStore* prefs);
    ~DesktopShellState();
    DesktopShellState(const DesktopShellState&) = delete;
    DesktopShellState& operator=(const DesktopShellState&) = delete;

    void setOnChange(std::function<void()> onChange) { _onChange = std::move(onChange); }

    // The widths for a window of this width; remembers them for the drags.
    struct Layout {
        double listWidth;
        double detailsWidth;
        bool detailsOpen;
    };
    Layout layout(double windowWidth);

    DesktopSection section() const { return _section; }
    bool detailsOpen() const { return _detailsOpen; }
    bool detailsOpenPref() const { return _detailsOpenPref; }
    bool listCompact() const { return _listCompact; }
    std::optional<double> storedListWidth() const { return _storedListWidth; }
    double detailsWidth() const { return _detailsWidth; }
    double shownListWidth() const { return _shownListWidth; }
    double shownDetailsWidth() const { return _shownDetailsWidth; }
    // The width of the fixed separators: the list's line, and the details
    // divider while the panel is open.
    double fixedWidth() const { return 1 + (_detailsOpen ? 8 : 0); }
    double listMin() const { return _listCompact ? panes::kListCompact : panes::kListMin; }
    // The details toggle acts only where there is a details panel.
    static bool sectionHasDetails(DesktopSection section)
    {
        return section == DesktopSection::chats || section == DesktopSection::rooms;
    }

    void _selectSection(DesktopSection section);
    void _toggleDetails();
    void _setDetails(bool open);
    void _dragList(double delta);
    void _endListDrag();
    void _resetList();
    void _expandList();
    void _dragDetails(double delta);
    void _resetDetails();
    // Reads the stored widths; values that are missing, of another type or
    // not finite numbers leave the defaults.
    void _restoreWidths();
    // Writes a width change still waiting, so closing the window right after
    // a drag keeps it; then stops the timer.
    void dispose();
    bool persistPending() const { return _persistTimer.has_value(); }

    // Escape: closes the details panel when open, else asks to close the chat.
    void escape();

    // Request counters: listeners act on the difference from the value they
    // saw last.
    Observable<int64_t> findInChat{0};
    Observable<int64_t> chatCycle{0};
    Observable<int64_t> unreadCycle{0};
    Observable<int64_t> folderCycle{0};
    Observable<int64_t> muteChat{0};
    Observable<int64_t> closeChat{0};

private:
    void _changed();
    void _persistWidths();
    void _writeWidths();
    void _persistDetailsOpen();

    Scheduler& _scheduler;
    PreferencesStore* _prefs;
    std::function<void()> _onChange;
    DesktopSection _section;
    bool _detailsOpen = false;
    bool _detailsOpenPref = false;
    std::optional<double> _storedListWidth;
    bool _listCompact = false;
    double _detailsWidth = panes::kDetailsDefault;
    std::optional<double> _detailsWidthOverride;
    double _shownListWidth = panes::kListDefault;
    double _shownDetailsWidth = panes::kDetailsDefault;
    double _windowWidth = 0;
    std::optional<double> _dragPosition;
    std::optional<double> _widthBeforeDrag;
    std::optional<uint64_t> _persistTimer;
    bool _disposed = false;
};

} // namespace quorvell
