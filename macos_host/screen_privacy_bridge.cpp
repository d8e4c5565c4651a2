#include "screen_privacy_bridge.h"

#include "channels/host_channels.h"

void ScreenPrivacyBridge::attach(quorvell::ChannelBus& bus)
{
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kScreenPrivacy,
        [](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            if (call.method == QLatin1String("setEnabled")) {
                reply.success(false);
            } else {
                reply.notImplemented();
            }
        });
}
