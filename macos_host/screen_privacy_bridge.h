#pragma once

#include "channels/channel_bus.h"

#include <QObject>

// "quorvell/screen_privacy": Linux desktops give a program no way to keep its
// windows out of screenshots and screen sharing, so "setEnabled" answers
// false and the logic treats screen privacy as not applied.
class ScreenPrivacyBridge final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void attach(quorvell::ChannelBus& bus);
};
