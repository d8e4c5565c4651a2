#pragma once

// The keys that sign the relay's responses, once per runtime
// (ctx.slot<RelayResponseKeys>()): set from the verified server_auth block of
// the signed configuration, read by the relay's signed-response client each
// time it checks an answer.

#include "transport/response_signature.h"

#include <QString>

#include <atomic>
#include <mutex>

namespace quorvell {

class RuntimeContext;

class RelayResponseKeys {
public:
    // {kid: key} when both are non-empty, else no key.
    void set(const QString& kid, const QString& publicKeyB64);
    TrustedResponseKeys keys() const;
    // A provider for the relay's signed-response client of this runtime.
    static SignedResponseClient::KeyProvider provider(RuntimeContext& ctx);

private:
    mutable std::mutex _mutex;
    TrustedResponseKeys _keys;
};

// Room sending switches, once per runtime: whether room messages are sealed
// once with the sender's room key. Off until a configuration turns it on.
struct RoomSenderKeySwitches {
    static constexpr bool kReceiveEnabled = true;
    std::atomic<bool> sendEnabled{false};
};

} // namespace quorvell
