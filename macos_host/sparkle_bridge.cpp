#include "sparkle_bridge.h"

#include "channels/host_channels.h"

#include <QPointer>

void SparkleBridge::attach(quorvell::ChannelBus& bus)
{
    QPointer<SparkleBridge> self(this);
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kUpdates,
        [self](const quorvell::MethodCall& call, quorvell::ReplySink reply) {
            const QString& m = call.method;
            if (m != QLatin1String("status") && m != QLatin1String("probe") && m != QLatin1String("check")) {
                reply.notImplemented();
            } else if (!self) {
                reply.error(QStringLiteral("gone"), QStringLiteral("bridge released"));
            } else if (m == QLatin1String("status")) {
                reply.success(self->status());
            } else {
                reply.error(QStringLiteral("not_configured"), QString::fromLatin1(kFailure));
            }
        });
}

quorvell::ChannelMap SparkleBridge::status() const
{
    return {{"configured", false}, {"hasFeed", false}, {"hasKey", false}, {"error", kFailure}};
}
