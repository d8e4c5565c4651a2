#pragma once

// The newest accepted configuration time kept in the keychain, through the
// scoped keychain storage (so each profile space has its own).

#include "security/serialized_secure_storage.h"
#include "server_config/server_config_repository.h"

namespace quorvell {

class SecureStorageIssuedAtStore final : public ConfigIssuedAtStore {
public:
    explicit SecureStorageIssuedAtStore(SerializedSecureStorage storage)
        : _storage(std::move(storage))
    {
    }

    // None for an absent item; keychain failures are thrown.
    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<void> write(QString value) override;

private:
    SerializedSecureStorage _storage;
};

} // namespace quorvell
