#include "server_config/config_signatures.h"

#ifndef QUORVELL_CONFIG_PUBKEY_1_B64
#error "QUORVELL_CONFIG_PUBKEY_1_B64 must come from the build settings"
#endif
#ifndef QUORVELL_CONFIG_PUBKEY_2_B64
#error "QUORVELL_CONFIG_PUBKEY_2_B64 must come from the build settings"
#endif

namespace quorvell {

const ConfigKeys& ConfigKeys::builtIn()
{
    static const ConfigKeys kKeys{QUORVELL_CONFIG_PUBKEY_1_B64, QUORVELL_CONFIG_PUBKEY_2_B64};
    return kKeys;
}

} // namespace quorvell
