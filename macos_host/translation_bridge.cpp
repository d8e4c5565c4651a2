#include "translation_bridge.h"

#include "channels/host_channels.h"

using quorvell::ChannelResult;

void TranslationBridge::attach(quorvell::ChannelBus& bus)
{
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kTranslate,
        [](const quorvell::MethodCall& call, quorvell::ReplySink reply) { reply.send(handle(call)); });
}

ChannelResult TranslationBridge::handle(const quorvell::MethodCall& call)
{
    if (call.method == QLatin1String("detect")) {
        return ChannelResult::success(quorvell::ChannelList{});
    }
    if (call.method != QLatin1String("translate")) {
        return ChannelResult::notImplemented();
    }
    const auto& args = call.args();
    const auto text = args.text("text");
    if (!call.arguments.isMap() || !text || !args.text("source") || !args.text("target") || text->trimmed().isEmpty()) {
        return ChannelResult::failure({QStringLiteral("bad_args"), std::nullopt, {}});
    }
    return ChannelResult::failure({QStringLiteral("unsupported_os"), std::nullopt, {}});
}
