#pragma once

// What the settings service asks of the controller: things made at start-up
// (the preferences, the store) and the window's screen-capture protection.

#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvell {

class AppDb;
class PreferencesStore;

class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    // The preferences the settings are kept in (opened on first use).
    virtual PreferencesStore& settingsPreferences() = 0;
    // The open store, null while there is none.
    virtual AppDb* settingsStore() = 0;
    // Turns the window's screen-capture protection on or off; false when it
    // could not be applied.
    virtual QCoro::Task<bool> settingsApplyScreenPrivacy(bool enabled) = 0;
    // True while the controller raises no change: the background fetch's
    // controller, or one that has been disposed.
    virtual bool settingsChangesClosed() const = 0;
};

} // namespace quorvell
