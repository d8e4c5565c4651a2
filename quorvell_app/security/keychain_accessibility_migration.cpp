#include "security/keychain_accessibility_migration.h"

#include "core/diag_log.h"
#include "core/runtime_context.h"

#include <algorithm>
#include <set>

namespace quorvell {

namespace {
KeychainOptions withAccessibility(KeychainAccessibility a)
{
    KeychainOptions o;
    o.accessibility = a;
    return o;
}
} // namespace

KeychainAccessibilityMigration::KeychainAccessibilityMigration(RuntimeContext& ctx)
    : _ctx(&ctx)
    , _target(ctx, withAccessibility(KeychainAccessibility::afterFirstUnlockThisDevice))
{
    for (auto a : {KeychainAccessibility::afterFirstUnlock, KeychainAccessibility::unlocked,
             KeychainAccessibility::unlockedThisDevice}) {
        _legacy.emplace_back(ctx, withAccessibility(a));
    }
}

void KeychainAccessibilityMigration::_emit(const QString& name, const QString& outcome)
{
    _ctx->diag().event(QStringLiteral("keychain"), QStringLiteral("migrate"),
        {{QStringLiteral("key"), name}, {QStringLiteral("outcome"), outcome}});
}

QStringList KeychainAccessibilityMigration::orderKeys(const QStringList& names)
{
    const QString marker = QString::fromLatin1(kMarkerSuffix);
    const QString passphrase = QString::fromLatin1(kDbPassphraseName);
    std::set<QString> others;
    bool hasPassphrase = false;
    for (QString name : names) {
        if (name.endsWith(marker)) {
            name.chop(marker.size());
        }
        if (!name.startsWith(QLatin1String(kNamePrefix))) {
            continue;
        }
        if (name == passphrase) {
            hasPassphrase = true;
            continue;
        }
        others.insert(name);
    }
    // std::set<QString> orders by UTF-16 code units.
    QStringList out(others.begin(), others.end());
    if (hasPassphrase) {
        out.push_back(passphrase);
    }
    return out;
}

QCoro::Task<QStringList> KeychainAccessibilityMigration::discover()
{
    QStringList names;
    for (const auto& handle : _legacy) {
        try {
            const auto items = co_await handle.readAll();
            for (const auto& [name, value] : items) {
                names.push_back(name);
            }
        } catch (...) {
            // A class whose listing fails is skipped this time.
        }
    }
    co_return orderKeys(names);
}

QCoro::Task<int> KeychainAccessibilityMigration::remainingLegacyCount()
{
    const auto names = co_await discover();
    co_return static_cast<int>(names.size());
}

QCoro::Task<int> KeychainAccessibilityMigration::run()
{
    const QStringList names = co_await discover();
    if (names.isEmpty()) {
        co_return 0;
    }
    for (const QString& name : names) {
        co_await _recoverIfInterrupted(name);
    }
    int moved = 0;
    for (const QString& name : names) {
        if (co_await _migrateOne(name)) {
            ++moved;
        }
    }
    co_return moved;
}

QCoro::Task<void> KeychainAccessibilityMigration::_recoverIfInterrupted(QString name)
{
    const QString markerName = name + QString::fromLatin1(kMarkerSuffix);
    std::optional<QString> marker;
    try {
        marker = co_await _target.read(markerName);
    } catch (...) {
        co_return;
    }
    if (!marker || marker->isEmpty()) {
        co_return;
    }
    std::optional<QString> item;
    try {
        item = co_await _target.read(name);
    } catch (...) {
        co_return;
    }
    if (item && !item->isEmpty()) {
        co_return;
    }
    bool failed = false;
    try {
        co_await _target.write(name, *marker);
        const auto back = co_await _target.read(name);
        if (back && *back == *marker) {
            co_await _target.remove(markerName);
            _emit(name, QStringLiteral("recovered"));
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        _emit(name, QStringLiteral("recover_failed"));
    }
}

QCoro::Task<bool> KeychainAccessibilityMigration::_migrateOne(QString name)
{
    const QString markerName = name + QString::fromLatin1(kMarkerSuffix);
    std::optional<QString> value;
    try {
        value = co_await _target.read(name);
    } catch (...) {
        _emit(name, QStringLiteral("read_failed"));
        co_return false;
    }
    if (!value || value->isEmpty()) {
        _emit(name, QStringLiteral("absent"));
        co_return false;
    }

    bool backupMismatch = false;
    try {
        co_await _target.write(markerName, *value);
        const auto back = co_await _target.read(markerName);
        backupMismatch = !back || *back != *value;
    } catch (...) {
        _emit(name, QStringLiteral("backup_failed"));
        co_return false;
    }
    if (backupMismatch) {
        try {
            co_await _target.remove(markerName);
        } catch (...) {
            _emit(name, QStringLiteral("backup_failed"));
            co_return false;
        }
        _emit(name, QStringLiteral("backup_mismatch"));
        co_return false;
    }

    bool verifyFailed = false;
    try {
        co_await _target.write(name, *value);
        const auto back = co_await _target.read(name);
        verifyFailed = !back || *back != *value;
        if (verifyFailed) {
            co_await _target.write(name, *value);
        }
    } catch (...) {
        _emit(name, QStringLiteral("write_failed"));
        co_return false;
    }
    if (verifyFailed) {
        _emit(name, QStringLiteral("verify_failed"));
        co_return false;
    }

    try {
        co_await _target.remove(markerName);
    } catch (...) {
    }
    _emit(name, QStringLiteral("migrated"));
    co_return true;
}

} // namespace quorvell
