#pragma once

#include "security/keychain_backend.h"

#include <QString>
#include <QStringList>

namespace quorvell {

// The system keychain through qtkeychain. On Linux qtkeychain speaks the
// Secret Service (gnome-keyring, KWallet's bridge), which has no accessibility
// classes: every item counts as written with the current class, and a listing
// under an older class is empty.
//
// qtkeychain reports a read from a locked collection as "entry not found";
// before a missing item is answered as none this backend asks the Secret
// Service whether the item or the default collection is locked, and raises
// KeychainException::kLocked when it is.
class QtKeychainBackend final : public KeychainBackend {
public:
    explicit QtKeychainBackend(QString service, int timeoutMs = 15000);

    QCoro::Task<std::optional<QString>> read(QString name, KeychainOptions options) override;
    QCoro::Task<void> write(QString name, QString value, KeychainOptions options) override;
    QCoro::Task<void> remove(QString name, KeychainOptions options) override;
    QCoro::Task<std::map<QString, QString>> readAll(KeychainOptions options) override;

    const QString& service() const { return _service; }

    // Attribute names under which qtkeychain files its items.
    static constexpr const char* kServiceAttribute = "server";
    static constexpr const char* kNameAttribute = "user";

private:
    // True when the item, or the collection qtkeychain writes to, is locked.
    QCoro::Task<bool> _isLocked(QString name);
    // Names of the service's unlocked items; raises kLocked when some are locked.
    QCoro::Task<QStringList> _listNames();

    QString _service;
    int _timeoutMs;
};

} // namespace quorvell
