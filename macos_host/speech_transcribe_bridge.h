#pragma once

#include "channels/channel_bus.h"

#include <QObject>

// "quorvell/speech_transcribe". No on-device speech recogniser exists on this
// platform, and recordings never go to a server: "supports" answers false and
// "transcribe" answers the no-recogniser refusal text (or the empty success
// for incomplete arguments), which the logic reads as "no transcript".
class SpeechTranscribeBridge final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kNoRecognizer = "mac: no recognizer";

    using QObject::QObject;
    void attach(quorvell::ChannelBus& bus);
    static quorvell::ChannelResult handle(const quorvell::MethodCall& call);
};
