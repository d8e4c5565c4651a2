#include "transport/relay_response_keys.h"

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

} // namespace quorvell
