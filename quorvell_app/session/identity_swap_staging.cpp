#include "session/identity_swap_staging.h"

#include "core/preferences_store.h"
#include "storage/app_db.h"

#include <QFile>

#include <stdexcept>

namespace quorvell {

namespace {

const QString kSwapAsideSuffix = QStringLiteral(".swap-previous");

} // namespace

IdentitySwapStaging::IdentitySwapStaging(PreferencesStore& prefs)
    : _prefs(prefs)
{
}

void IdentitySwapStaging::rememberPreference(const QString& key)
{
    const QString full = _prefs.keyPrefix() + key;
    if (!_savedPrefs.contains(full)) {
        _savedPrefs.insert(full, _prefs.rawGet(full));
    }
}

void IdentitySwapStaging::rememberAllPreferences()
{
    QSet<QString> before;
    for (const QString& key : _prefs.keys()) {
        rememberPreference(key);
        before.insert(_prefs.keyPrefix() + key);
    }
    _allPrefsBefore = std::move(before);
}

QCoro::Task<void> IdentitySwapStaging::setAsideStore(Step setAside, Step putBack, Step discard)
{
    co_await setAside();
    // Only files that were moved are put back over a new store's.
    _putBackStore = std::move(putBack);
    _discardStore = std::move(discard);
}

void IdentitySwapStaging::onRollback(Step undo)
{
    _undos.push_back(std::move(undo));
}

void IdentitySwapStaging::onCommit(Step cleanup)
{
    _cleanups.push_back(std::move(cleanup));
}

QCoro::Task<void> IdentitySwapStaging::rollback()
{
    bool complete = true;
    if (_allPrefsBefore) {
        const QString prefix = _prefs.keyPrefix();
        for (const QString& key : _prefs.keys()) {
            if (!_allPrefsBefore->contains(prefix + key)) {
                complete = _prefs.rawRemove(prefix + key) && complete;
            }
        }
    }
    for (auto it = _savedPrefs.cbegin(); it != _savedPrefs.cend(); ++it) {
        const bool ok = it.value() ? _prefs.rawSet(it.key(), *it.value()) : _prefs.rawRemove(it.key());
        complete = ok && complete;
    }
    for (auto it = _undos.rbegin(); it != _undos.rend(); ++it) {
        try {
            co_await (*it)();
        } catch (...) {
            complete = false;
        }
    }
    _undos.clear();
    _cleanups.clear();
    if (_putBackStore) {
        try {
            co_await _putBackStore();
        } catch (...) {
            complete = false;
        }
    }
    _putBackStore = nullptr;
    _discardStore = nullptr;
    _rolledBackCompletely = complete;
}

QCoro::Task<void> IdentitySwapStaging::commit()
{
    _undos.clear();
    _putBackStore = nullptr;
    if (_discardStore) {
        try {
            co_await _discardStore();
        } catch (...) {
        }
    }
    _discardStore = nullptr;
    for (const Step& cleanup : _cleanups) {
        try {
            co_await cleanup();
        } catch (...) {
        }
    }
    _cleanups.clear();
}

QStringList IdentitySwapStaging::localDatabaseFiles(RuntimeContext& ctx)
{
    const QString path = AppDb::databasePath(ctx);
    return {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"), path + QStringLiteral("-journal")};
}

QCoro::Task<void> IdentitySwapStaging::setAsideLocalDatabaseFiles(RuntimeContext& ctx)
{
    QStringList moved;
    for (const QString& file : localDatabaseFiles(ctx)) {
        const QString aside = file + kSwapAsideSuffix;
        QFile::remove(aside); // left by a swap that never finished
        if (!QFile::exists(file)) {
            continue;
        }
        if (!QFile::rename(file, aside)) {
            // All or nothing: a store split between two names opens broken.
            for (const QString& back : moved) {
                QFile::rename(back + kSwapAsideSuffix, back);
            }
            throw std::runtime_error("could not set the store aside");
        }
        moved.append(file);
    }
    co_return;
}

QCoro::Task<void> IdentitySwapStaging::restoreLocalDatabaseFiles(RuntimeContext& ctx)
{
    for (const QString& file : localDatabaseFiles(ctx)) {
        const QString aside = file + kSwapAsideSuffix;
        // Whatever is here now belongs to a new store; a journal of it left
        // beside the previous store would be replayed into that one.
        QFile::remove(file);
        if (QFile::exists(aside)) {
            QFile::rename(aside, file);
        }
    }
    co_return;
}

QCoro::Task<void> IdentitySwapStaging::discardLocalDatabaseFiles(RuntimeContext& ctx)
{
    for (const QString& file : localDatabaseFiles(ctx)) {
        QFile::remove(file + kSwapAsideSuffix);
    }
    co_return;
}

} // namespace quorvell
