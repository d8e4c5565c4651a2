#include "server_config/secure_storage_issued_at_store.h"

namespace quorvell {

QCoro::Task<std::optional<QString>> SecureStorageIssuedAtStore::read()
{
    const SerializedSecureStorage storage = _storage;
    std::optional<QString> value = co_await storage.read(QString::fromLatin1(kItemName));
    co_return value;
}

QCoro::Task<void> SecureStorageIssuedAtStore::write(QString value)
{
    const SerializedSecureStorage storage = _storage;
    co_await storage.write(QString::fromLatin1(kItemName), std::move(value));
}

} // namespace quorvell
