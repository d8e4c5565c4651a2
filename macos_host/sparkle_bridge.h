#pragma once

#include "channels/channel_bus.h"

#include <QObject>
#include <QString>

// "quorvell/updates". On Linux the system package manager installs updates,
// so the program's own updater never starts: "status" reports it as not
// configured with the reason, and "probe" and "check" answer "not_configured".
// Nothing is ever sent back on the channel ("updateAvailable", "noUpdate").
class SparkleBridge final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kFailure = "updates come from the system package manager";

    using QObject::QObject;
    void attach(quorvell::ChannelBus& bus);
    quorvell::ChannelMap status() const;
};
