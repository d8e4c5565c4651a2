#include "config/relay_response_keys.h"

#include "core/runtime_context.h"

namespace quorvell {

void RelayResponseKeys::set(const QString& kid, const QString& publicKeyB64)
{
    std::lock_guard lock(_mutex);
    _keys.clear();
    if (!kid.isEmpty() && !publicKeyB64.isEmpty()) {
        _keys.emplace(kid, publicKeyB64);
    }
}

TrustedResponseKeys RelayResponseKeys::keys() const
{
    std::lock_guard lock(_mutex);
    return _keys;
}

SignedResponseClient::KeyProvider RelayResponseKeys::provider(RuntimeContext& ctx)
{
    RelayResponseKeys* keys = &ctx.slot<RelayResponseKeys>();
    return [keys] { return keys->keys(); };
}

} // namespace quorvell
