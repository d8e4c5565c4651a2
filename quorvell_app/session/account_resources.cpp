#include "session/account_resources.h"

#include "core/preferences_store.h"
#include "crypto/content_crypto_provider.h"
#include "ratchet/decrypt_worker.h"
#include "security/app_security_manager.h"
#include "sessions/key_bundle_source.h"
#include "sessions/session_manager_v1.h"
#include "sessions/session_manager_v3.h"
#include "storage/app_db.h"
#include "transport/keys_client.h"

namespace quorvell {

AccountResources::AccountResources() = default;

// Spelled out so that the release order does not hang on the members' order
// alone: the session managers before what they use, the store after the
// clients that write it, the lock manager last; the switches and keys (plain
// values) go with the object, after all of them.
AccountResources::~AccountResources()
{
    ratchetV1.reset();
    ratchetV3.reset();
    bundleSource.reset();
    relay.reset();
    keys.reset();
    contentCrypto.reset();
    db.reset();
    prefs.reset();
    decryptWorker.reset();
    security.reset();
}

} // namespace quorvell
