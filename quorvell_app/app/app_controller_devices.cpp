// What the devices service asks of the controller: this device's id, the
// preferences, and whether changes may be raised.

#include "app/app_controller.h"

namespace quorvell {

struct AppController::DevicesWiring final : DevicesHost {
    explicit DevicesWiring(AppController& controller)
        : c(controller)
    {
    }

    QString devicesOwnDeviceId() const override { return c._identity.deviceId.value_or(QString()); }
    PreferencesStore& devicesPreferences() override { return c._preferences(); }
    bool devicesChangesOpen() const override { return !c._identity.backgroundInboundRuntime && !c._changesClosed; }

    AppController& c;
};

std::unique_ptr<DevicesHost> AppController::_makeDevicesWiring()
{
    return std::make_unique<DevicesWiring>(*this);
}

} // namespace quorvell
