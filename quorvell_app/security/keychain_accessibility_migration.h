#pragma once

#include "security/serialized_secure_storage.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <vector>

namespace quorvell {

class RuntimeContext;

// Rewrites keychain items found under older accessibility classes with the
// current class, one at a time, keeping a marker copy of each value while it
// is rewritten so that an interruption cannot lose it. The Secret Service has
// no accessibility classes: on Linux nothing is listed and run() answers 0.
class KeychainAccessibilityMigration {
public:
    static constexpr const char* kMarkerSuffix = "__mig_tdo_v1";
    static constexpr const char* kNamePrefix = "quorvell/";
    static constexpr const char* kDbPassphraseName = "quorvell/db_passphrase_v1";

    explicit KeychainAccessibilityMigration(RuntimeContext& ctx);

    // Number of items moved in this run.
    QCoro::Task<int> run();
    QCoro::Task<int> remainingLegacyCount();
    QCoro::Task<QStringList> discover();
    static QStringList orderKeys(const QStringList& names);

private:
    QCoro::Task<void> _recoverIfInterrupted(QString name);
    QCoro::Task<bool> _migrateOne(QString name);
    void _emit(const QString& name, const QString& outcome);

    RuntimeContext* _ctx;
    SerializedSecureStorage _target;
    std::vector<SerializedSecureStorage> _legacy;
};

} // namespace quorvell
