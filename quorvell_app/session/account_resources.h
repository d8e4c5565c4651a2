#pragma once

// What one signed-in account holds for its services: the switches the
// configuration sets for the others, the lock manager, the decrypt worker,
// the preferences, the store, the content cipher, the key-server and relay
// clients, the key bundle source and the session managers. The session owns
// them; they are made before the services that use them at run time and
// destroyed after the services have stopped and gone, last-made first.
//
// Each pointer may be empty: start-up fills them phase by phase, the store's
// recovery replaces or sets aside the store, and dispose releases them in its
// own order.

#include "sessions/encryption_switches.h"
#include "transport/relay_response_keys.h"

#include <memory>

namespace quorvell {

class AppDb;
class AppSecurityManager;
class ContentCryptoProvider;
class DecryptWorker;
class KeyBundleSource;
class KeysClient;
class PreferencesStore;
class RatchetSessionManagerV1;
class RatchetSessionManagerV3;
class RelaySession;

struct AccountResources {
    AccountResources();
    ~AccountResources();
    AccountResources(const AccountResources&) = delete;
    AccountResources& operator=(const AccountResources&) = delete;

    // Set by the configuration service from the signed configuration, read
    // by the session managers, room sending and the relay client; they
    // outlive everything that reads them.
    RatchetSessionSwitches ratchetSwitches;
    RoomSenderKeySwitches roomSenderKeySwitches;
    RelayResponseKeys relayResponseKeys;

    std::unique_ptr<AppSecurityManager> security;
    std::unique_ptr<DecryptWorker> decryptWorker;
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<AppDb> db;
    std::unique_ptr<ContentCryptoProvider> contentCrypto;
    std::unique_ptr<KeysClient> keys;
    // Shared only so that work awaiting it can hold a weak reference and
    // see, after resuming, whether the session is still the same one.
    std::shared_ptr<RelaySession> relay;
    std::unique_ptr<KeyBundleSource> bundleSource;
    // They use the store, the decrypt worker and the bundle source.
    std::unique_ptr<RatchetSessionManagerV3> ratchetV3;
    std::unique_ptr<RatchetSessionManagerV1> ratchetV1;
};

} // namespace quorvell
