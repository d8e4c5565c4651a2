// The shell's sections, details panel and pane widths with their storage.

#include "shell/desktop_shell_state.h"

#include "core/preferences_store.h"
#include "core/scheduler.h"

#include <algorithm>
#include <cmath>

namespace quorvell {

QString toText(DesktopSection section)
{
    switch (section) {
    case DesktopSection::chats:
        return QStringLiteral("chats");
    case DesktopSection::rooms:
        return QStringLiteral("rooms");
    case DesktopSection::calls:
        return QStringLiteral("calls");
    case DesktopSection::contacts:
        return QStringLiteral("contacts");
    }
    return {};
}

DesktopShellState::DesktopShellState(DesktopSection initialSection, Scheduler& scheduler, PreferencesStore* prefs)
    : _scheduler(scheduler)
    , _prefs(prefs)
    , _section(initialSection)
{
}

DesktopShellState::~DesktopShellState()
{
    dispose();
}

void DesktopShellState::_changed()
{
    if (_onChange) {
        auto cb = _onChange;
        cb();
    }
}

DesktopShellState::Layout DesktopShellState::layout(double windowWidth)
{
    const double fixed = fixedWidth();
    double list = _listCompact ? panes::kListCompact
                               : std::clamp(_storedListWidth.value_or(panes::kListDefault), panes::kListMin,
                                   std::max(panes::kListMin, panes::listCeiling(windowWidth, fixed)));
    double details = _detailsWidthOverride.value_or(_detailsWidth);
    if (_detailsOpen) {
        const auto resolved = panes::resolveDetailsLayout(windowWidth, details, list, listMin(), fixed);
        details = resolved.detailsWidth;
        list = resolved.listWidth;
    } else {
        details = _detailsWidth;
    }
    _windowWidth = windowWidth;
    _shownListWidth = list;
    _shownDetailsWidth = details;
    return {list, details, _detailsOpen};
}

void DesktopShellState::_selectSection(DesktopSection section)
{
    if (section == _section) {
        return;
    }
    _section = section;
    _detailsOpen = sectionHasDetails(section) && _detailsOpenPref;
    _changed();
}

void DesktopShellState::_toggleDetails()
{
    _detailsWidthOverride.reset();
    _detailsOpen = !_detailsOpen;
    _detailsOpenPref = _detailsOpen;
    _changed();
    _persistDetailsOpen();
}

void DesktopShellState::_setDetails(bool open)
{
    if (open == _detailsOpen) {
        return;
    }
    _detailsWidthOverride.reset();
    _detailsOpen = open;
    _detailsOpenPref = open;
    _changed();
    _persistDetailsOpen();
}

void DesktopShellState::escape()
{
    if (_detailsOpen) {
        _setDetails(false);
    } else {
        closeChat.set(closeChat.value() + 1);
    }
}

void DesktopShellState::_dragList(double delta)
{
    if (!_dragPosition) {
        _dragPosition = _shownListWidth;
        _widthBeforeDrag = _listCompact ? _storedListWidth : std::optional<double>(_shownListWidth);
    }
    const double requested = *_dragPosition + delta;
    _dragPosition = requested;
    const auto r = panes::listEdgeAt(
        _detailsOpen ? std::optional<double>(_detailsWidth) : std::nullopt, _windowWidth, requested, fixedWidth());
    _shownListWidth = r.listWidth;
    if (!r.collapsed) {
        _storedListWidth = r.listWidth;
    } else if (!_listCompact) {
        _storedListWidth = _widthBeforeDrag;
    }
    _listCompact = r.collapsed;
    if (r.detailsWidth) {
        _shownDetailsWidth = *r.detailsWidth;
        _detailsWidthOverride = *r.detailsWidth < _detailsWidth ? std::optional<double>(*r.detailsWidth) : std::nullopt;
    }
    _changed();
    _persistWidths();
}

void DesktopShellState::_endListDrag()
{
    _dragPosition.reset();
    _widthBeforeDrag.reset();
}

void DesktopShellState::_resetList()
{
    _storedListWidth.reset();
    _listCompact = false;
    _changed();
    _persistWidths();
}

void DesktopShellState::_expandList()
{
    if (!_listCompact) {
        return;
    }
    _listCompact = false;
    _changed();
    _persistWidths();
}

void DesktopShellState::_dragDetails(double delta)
{
    const double width = panes::dragDetailsEdge(_windowWidth, delta, listMin(), fixedWidth(), _shownDetailsWidth);
    _shownDetailsWidth = width;
    _detailsWidth = width;
    _detailsWidthOverride.reset();
    _changed();
    _persistWidths();
}

void DesktopShellState::_resetDetails()
{
    _detailsWidth = panes::kDetailsDefault;
    _detailsWidthOverride.reset();
    _changed();
    _persistWidths();
}

void DesktopShellState::_persistWidths()
{
    if (_disposed) {
        return;
    }
    if (_persistTimer) {
        _scheduler.cancel(*_persistTimer);
    }
    _persistTimer = _scheduler.singleShot(kPersistDelayMs, [this] {
        _persistTimer.reset();
        _writeWidths();
    });
}

void DesktopShellState::_writeWidths()
{
    if (_prefs == nullptr) {
        return;
    }
    // Best effort: a store that cannot write leaves the state as it is.
    if (_storedListWidth) {
        _prefs->setDouble(QString::fromLatin1(kListWidthKey), *_storedListWidth);
    } else {
        _prefs->remove(QString::fromLatin1(kListWidthKey));
    }
    _prefs->setDouble(QString::fromLatin1(kDetailsWidthKey), _detailsWidth);
    _prefs->setBool(QString::fromLatin1(kListCompactKey), _listCompact);
}

void DesktopShellState::_persistDetailsOpen()
{
    if (_prefs != nullptr && !_disposed) {
        _prefs->setBool(QString::fromLatin1(kDetailsOpenKey), _detailsOpenPref);
    }
}

namespace {

// A stored width is used only when it is a finite number; an integer
// written by hand counts as a number.
std::optional<double> storedWidth(const PreferencesStore& prefs, const char* key)
{
    std::optional<double> v = prefs.getDouble(QString::fromLatin1(key));
    if (!v) {
        if (const auto i = prefs.getInt(QString::fromLatin1(key))) {
            v = static_cast<double>(*i);
        }
    }
    if (!v || !std::isfinite(*v)) {
        return std::nullopt;
    }
    return v;
}

} // namespace

void DesktopShellState::_restoreWidths()
{
    if (_prefs == nullptr) {
        return;
    }
    try {
        if (const auto open = _prefs->getBool(QString::fromLatin1(kDetailsOpenKey))) {
            _detailsOpenPref = *open;
            _detailsOpen = *open && sectionHasDetails(_section);
        }
        if (const auto list = storedWidth(*_prefs, kListWidthKey)) {
            _storedListWidth = std::max(panes::kListMin, *list);
        }
        if (const auto compact = _prefs->getBool(QString::fromLatin1(kListCompactKey))) {
            _listCompact = *compact;
        }
        if (const auto details = storedWidth(*_prefs, kDetailsWidthKey)) {
            _detailsWidth = std::clamp(*details, panes::kDetailsMin, panes::kDetailsMax);
        }
    } catch (const std::exception&) {
        return; // a store that cannot be read leaves the defaults
    }
    _changed();
}

void DesktopShellState::dispose()
{
    if (_disposed) {
        return;
    }
    if (_persistTimer) {
        _scheduler.cancel(*_persistTimer);
        _persistTimer.reset();
        _writeWidths();
    }
    _disposed = true;
}

} // namespace quorvell
