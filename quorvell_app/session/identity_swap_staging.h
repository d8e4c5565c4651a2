#pragma once

// Replacing this installation's identity (a linked phone's bundle, a
// restored backup) without losing the previous one on the way: the store's
// files are moved aside rather than deleted, the preferences and keychain
// entries about to change are kept, and a failure at any step puts all of it
// back. Only once the new identity is fully in place are the set-aside files
// deleted.

#include "core/json.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace quorvell {

class PreferencesStore;
class RuntimeContext;

class IdentitySwapStaging {
public:
    using Step = std::function<QCoro::Task<void>()>;

    explicit IdentitySwapStaging(PreferencesStore& prefs);
    IdentitySwapStaging(const IdentitySwapStaging&) = delete;
    IdentitySwapStaging& operator=(const IdentitySwapStaging&) = delete;

    // Keeps the preference's present value (or its absence) for a rollback;
    // the first call for a key wins.
    void rememberPreference(const QString& key);
    // Keeps every preference as it is now; a key written later is removed
    // again by a rollback.
    void rememberAllPreferences();

    // Moves the store's files aside with `setAside`, which moves all or
    // none; once it succeeded, `putBack` undoes it on a rollback and
    // `discard` deletes the set-aside files at the commit.
    QCoro::Task<void> setAsideStore(Step setAside, Step putBack, Step discard);

    // Registers the undo of a change about to be made (a keychain entry
    // written, say). Register before the change: a change that fails half
    // way is undone as well. Undos run newest first.
    void onRollback(Step undo);
    // Registers work for the commit: deleting what else was set aside.
    void onCommit(Step cleanup);

    // Puts everything back: the preferences, then the undos, then the
    // store's files. Every step runs even when one before it fails; never
    // throws.
    QCoro::Task<void> rollback();
    // After a rollback: every step of it succeeded.
    bool rolledBackCompletely() const { return _rolledBackCompletely; }
    // The new identity is in place: the set-aside store files go, then the
    // commit's other work runs. Best effort; never throws.
    QCoro::Task<void> commit();

    // The store of this runtime, its companions included: moved to
    // "<file>.swap-previous" (all or none), put back in place of whatever a
    // new store wrote there, or deleted.
    static QStringList localDatabaseFiles(RuntimeContext& ctx);
    static QCoro::Task<void> setAsideLocalDatabaseFiles(RuntimeContext& ctx);
    static QCoro::Task<void> restoreLocalDatabaseFiles(RuntimeContext& ctx);
    static QCoro::Task<void> discardLocalDatabaseFiles(RuntimeContext& ctx);

private:
    PreferencesStore& _prefs;
    QHash<QString, std::optional<Json>> _savedPrefs; // full key -> value
    std::optional<QSet<QString>> _allPrefsBefore; // full keys, when all were kept
    std::vector<Step> _undos;
    std::vector<Step> _cleanups;
    Step _putBackStore;
    Step _discardStore;
    bool _rolledBackCompletely = false;
};

} // namespace quorvell
