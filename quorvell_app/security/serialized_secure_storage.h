#pragma once

#include "security/keychain_backend.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>

namespace quorvell {

class RuntimeContext;

// The one path to the keychain. Scopes item names to the active profile
// space and passes every call straight to the runtime's keychain backend in
// the order the calls are made; it keeps no queue or lock of its own.
// Failures of the backend (KeychainException) pass through unchanged.
//
// A cheap value: copy it freely. The backend and the key-scope prefix are
// per-runtime state held by the RuntimeContext.
class SerializedSecureStorage {
public:
    static constexpr const char* kAltScopePrefix = "space/alt/";
    static constexpr const char* kAppLockSecretName = "quorvell/app_lock_secret_v1";
    static constexpr const char* kLockAttemptsName = "quorvell/lock_attempts_v1";
    // The keychain service every item belongs to.
    static constexpr const char* kDefaultService = "quorvell";

    explicit SerializedSecureStorage(RuntimeContext& ctx, KeychainOptions options = {});

    QCoro::Task<std::optional<QString>> read(QString name) const;
    QCoro::Task<void> write(QString name, QString value) const;
    QCoro::Task<void> remove(QString name) const;
    // Main space: every item unchanged (the alternate space's included, with
    // their prefix). Alternate space: its own items without the prefix, and
    // the global items.
    QCoro::Task<std::map<QString, QString>> readAll() const;

    // The stored name of `name` under the runtime's current key-scope prefix.
    QString scopedKey(const QString& name) const;
    static QString scopedKey(const QString& keyScopePrefix, const QString& name);
    // Global names (the application-lock records) are shared by both spaces.
    static bool isGlobalKey(const QString& name);

    const KeychainOptions& options() const { return _options; }
    RuntimeContext& context() const { return *_ctx; }

    // Per-runtime state. Only ProfileSpaceRuntime::enter changes the prefix.
    static QString keyScopePrefix(RuntimeContext& ctx);
    static void setKeyScopePrefix(RuntimeContext& ctx, const QString& prefix);
    // The runtime's backend; a QtKeychainBackend for kDefaultService unless
    // one was installed (tests install an InMemoryKeychainBackend).
    static std::shared_ptr<KeychainBackend> backend(RuntimeContext& ctx);
    static void installBackend(RuntimeContext& ctx, std::shared_ptr<KeychainBackend> backend);

private:
    RuntimeContext* _ctx;
    KeychainOptions _options;
};

} // namespace quorvell
