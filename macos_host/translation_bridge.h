#pragma once

#include "channels/channel_bus.h"

#include <QObject>

// "quorvell/translate". No on-device language identification or translation
// engine exists on this platform: "detect" answers the empty list (its answer
// on any failure), and "translate" checks its arguments ("bad_args") and then
// answers "unsupported_os", which makes the logic mark translation as
// unavailable on this computer.
class TranslationBridge final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void attach(quorvell::ChannelBus& bus);
    static quorvell::ChannelResult handle(const quorvell::MethodCall& call);
};
