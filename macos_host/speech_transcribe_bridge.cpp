#include "speech_transcribe_bridge.h"

#include "channels/host_channels.h"

using quorvell::ChannelResult;

void SpeechTranscribeBridge::attach(quorvell::ChannelBus& bus)
{
    bus.setMethodHandler(quorvell::ChannelSide::host, quorvell::host_channels::kSpeechTranscribe,
        [](const quorvell::MethodCall& call, quorvell::ReplySink reply) { reply.send(handle(call)); });
}

ChannelResult SpeechTranscribeBridge::handle(const quorvell::MethodCall& call)
{
    if (call.method == QLatin1String("supports")) {
        return ChannelResult::success(false);
    }
    if (call.method != QLatin1String("transcribe")) {
        return ChannelResult::notImplemented();
    }
    const auto& args = call.args();
    const QString language = args.textOr("language", QString());
    if (!call.arguments.isMap() || !args.text("path") || language.isEmpty()) {
        return ChannelResult::success();
    }
    return ChannelResult::success(QString::fromLatin1(kNoRecognizer));
}
