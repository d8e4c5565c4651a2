// What the settings service asks of the controller: the preferences and the
// store start-up opens, the window's screen-capture protection, and whether
// the controller still raises changes.

#include "app/app_controller.h"

#include "security/screen_privacy.h"
#include "storage/app_db.h"

namespace quorvell {

struct AppController::SettingsWiring final : SettingsHost {
    explicit SettingsWiring(AppController& controller)
        : c(controller)
    {
    }

    PreferencesStore& settingsPreferences() override { return c._preferences(); }
    AppDb* settingsStore() override { return c._db.get(); }
    QCoro::Task<bool> settingsApplyScreenPrivacy(bool enabled) override
    {
        return ScreenPrivacy::apply(c._ctx, enabled);
    }
    // The background fetch's controller has no interface to tell, and a
    // disposed one nothing left to report.
    bool settingsChangesClosed() const override { return c._identity.backgroundInboundRuntime || c._changesClosed; }

    AppController& c;
};

std::unique_ptr<SettingsHost> AppController::_makeSettingsWiring()
{
    return std::make_unique<SettingsWiring>(*this);
}

} // namespace quorvell
