// Outside JSON through every event reader directly (the payload decoder
// reaches them only through the dispatcher).

#include "core/json.h"
#include "models/e2e_payload_v1.h"
#include "models/payload_events_v1.h"

#include <cstddef>
#include <cstdint>
#include <exception>

namespace {
template <class Event> void tryRead(const quorvell::Json& j)
{
    try {
        const Event e = Event::fromJson(j);
        (void)e.toJson().dump();
    } catch (const std::exception&) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto parsed = quorvell::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) {
        return 0;
    }
    const quorvell::Json& j = *parsed;
    using namespace quorvell;
    tryRead<MsgEventV1>(j);
    tryRead<SystemEventV1>(j);
    tryRead<ReceiptEventV1>(j);
    tryRead<AttachmentEventV1>(j);
    tryRead<StickerEventV1>(j);
    tryRead<CallEventV1>(j);
    tryRead<RoomKeyEventV1>(j);
    tryRead<RoomMessageEventV1>(j);
    tryRead<RoomKeyRequestEventV1>(j);
    tryRead<RoomKeyAckEventV1>(j);
    // A mention throws for a field of the wrong type (a "start" that is a
    // text); one that reads must read the same from what it writes.
    try {
        if (const auto mention = MsgMentionV1::fromJson(j)) {
            const auto again = MsgMentionV1::fromJson(mention->toJson());
            if (!again || !(*again == *mention)) {
                __builtin_trap();
            }
        }
    } catch (const std::exception&) {
    }
    (void)LinkPreviewV1::fromJson(j).has_value();
    (void)disappearSecondsFromJson(&j);
    try {
        (void)E2eEventV1::fromJson(j);
    } catch (const std::exception&) {
    }
    return 0;
}
