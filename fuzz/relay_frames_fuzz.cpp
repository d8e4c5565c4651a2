// Relay WebSocket frames, the envelope wire-header peeks and the push meta on
// arbitrary text: a frame either reads or fails with the frame error, the
// peeks and the meta reader never throw.

#include "messaging/control_message.h"
#include "transport/relay_protocol.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const ServerMsg msg = parseServerMsg(text);
        if (const auto* error = std::get_if<relay::ErrorMsg>(&msg)) {
            (void)relay::endsSession(error->code);
        }
        if (const auto* sendError = std::get_if<relay::SendErrorMsg>(&msg)) {
            (void)relay::classifyRelaySendError(sendError->code);
        }
    } catch (const relay::FrameParseError&) {
    }
    (void)relay::isHandshakeWire(text);
    (void)relay::senderDeviceIdFromWireHeader(text);
    (void)parseChatTransportMeta(text);
    return 0;
}
