#pragma once

// Switches of the end-to-end encryption that the configuration service sets
// from the signed server configuration and the session managers read at
// every send. One set per account, owned by its session and handed to the
// configuration service and to each manager when it is made.

#include <atomic>

namespace quorvell {

struct RatchetSessionSwitches {
    // Repeat the prekey header until the peer answers.
    std::atomic<bool> prekeyUntilConfirmedSend{false};
    // Store sends with compare-and-swap.
    std::atomic<bool> ratchetCasEnabled{false};
};

// Room sending switches: whether room messages are sealed once with the
// sender's room key. Off until a configuration turns it on.
struct RoomSenderKeySwitches {
    static constexpr bool kReceiveEnabled = true;
    std::atomic<bool> sendEnabled{false};
};

} // namespace quorvell
