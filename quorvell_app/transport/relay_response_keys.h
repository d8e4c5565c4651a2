#pragma once

// The keys that sign the relay's responses: set by the configuration service
// from the verified server_auth block of the signed configuration, read by
// the relay's signed-response client each time it checks an answer. One per
// account, owned by its session and handed to both.

#include "transport/response_signature.h"

#include <QString>

#include <mutex>

namespace quorvell {

class RelayResponseKeys {
public:
    // {kid: key} when both are non-empty, else no key.
    void set(const QString& kid, const QString& publicKeyB64);
    TrustedResponseKeys keys() const;

private:
    mutable std::mutex _mutex;
    TrustedResponseKeys _keys;
};

} // namespace quorvell
