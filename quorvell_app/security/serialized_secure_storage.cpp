#include "security/serialized_secure_storage.h"

#include "core/runtime_context.h"
#include "security/qt_keychain_backend.h"

#include <mutex>

namespace quorvell {

namespace {
// Per-runtime keychain state.
struct KeychainRuntimeState {
    std::mutex mutex;
    std::shared_ptr<KeychainBackend> backend;
    QString keyScopePrefix;
};

KeychainRuntimeState& state(RuntimeContext& ctx)
{
    return ctx.slot<KeychainRuntimeState>();
}
} // namespace

SerializedSecureStorage::SerializedSecureStorage(RuntimeContext& ctx, KeychainOptions options)
    : _ctx(&ctx)
    , _options(options)
{
}

QString SerializedSecureStorage::keyScopePrefix(RuntimeContext& ctx)
{
    auto& s = state(ctx);
    std::lock_guard lock(s.mutex);
    return s.keyScopePrefix;
}

void SerializedSecureStorage::setKeyScopePrefix(RuntimeContext& ctx, const QString& prefix)
{
    auto& s = state(ctx);
    std::lock_guard lock(s.mutex);
    s.keyScopePrefix = prefix;
}

std::shared_ptr<KeychainBackend> SerializedSecureStorage::backend(RuntimeContext& ctx)
{
    auto& s = state(ctx);
    std::lock_guard lock(s.mutex);
    if (!s.backend) {
        s.backend = std::make_shared<QtKeychainBackend>(QString::fromLatin1(kDefaultService));
    }
    return s.backend;
}

void SerializedSecureStorage::installBackend(RuntimeContext& ctx, std::shared_ptr<KeychainBackend> backend)
{
    auto& s = state(ctx);
    std::lock_guard lock(s.mutex);
    s.backend = std::move(backend);
}

bool SerializedSecureStorage::isGlobalKey(const QString& name)
{
    for (const char* global : {kAppLockSecretName, kLockAttemptsName}) {
        const QString g = QString::fromLatin1(global);
        if (name == g || name.startsWith(g + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

QString SerializedSecureStorage::scopedKey(const QString& keyScopePrefix, const QString& name)
{
    if (keyScopePrefix.isEmpty() || isGlobalKey(name)) {
        return name;
    }
    return keyScopePrefix + name;
}

QString SerializedSecureStorage::scopedKey(const QString& name) const
{
    return scopedKey(keyScopePrefix(*_ctx), name);
}

QCoro::Task<std::optional<QString>> SerializedSecureStorage::read(QString name) const
{
    auto b = backend(*_ctx);
    co_return co_await b->read(scopedKey(name), _options);
}

QCoro::Task<void> SerializedSecureStorage::write(QString name, QString value) const
{
    auto b = backend(*_ctx);
    co_await b->write(scopedKey(name), std::move(value), _options);
}

QCoro::Task<void> SerializedSecureStorage::remove(QString name) const
{
    auto b = backend(*_ctx);
    co_await b->remove(scopedKey(name), _options);
}

QCoro::Task<std::map<QString, QString>> SerializedSecureStorage::readAll() const
{
    const QString prefix = keyScopePrefix(*_ctx);
    auto b = backend(*_ctx);
    auto all = co_await b->readAll(_options);
    if (prefix.isEmpty()) {
        co_return all;
    }
    std::map<QString, QString> out;
    for (auto& [name, value] : all) {
        if (name.startsWith(prefix)) {
            out[name.mid(prefix.size())] = value;
        } else if (isGlobalKey(name)) {
            out[name] = value;
        }
    }
    co_return out;
}

} // namespace quorvell
