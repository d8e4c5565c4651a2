#pragma once

#include "crypto/content_crypto_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quorvell {

class SecureSecrets;

// The application's content sealing, keyed by the content key kept in the
// keychain (moved there from an older installation's preferences when found
// only there). A new key is minted only when `allowCreation` is true (the
// local store holds no content yet); the key's failures, ContentKeyUnavailable
// among them, reach the caller, which then runs without a provider.
QCoro::Task<std::unique_ptr<ContentCryptoProvider>> createContentCryptoProvider(
    SecureSecrets& secrets, bool allowCreation);

} // namespace quorvell
