#pragma once

// The keychain binding: read, write, delete and list generic password items of
// one service by item name. Implementations: QtKeychainBackend (the system
// keychain; the Secret Service on Linux) and InMemoryKeychainBackend (tests).

#include "core/scheduler.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvell {

// Accessibility class of an item. Every item is now written with
// afterFirstUnlockThisDevice; the others are older classes that only the
// accessibility migration lists. The Secret Service has no such classes.
enum class KeychainAccessibility { afterFirstUnlockThisDevice, afterFirstUnlock, unlocked, unlockedThisDevice };

QString toText(KeychainAccessibility accessibility);

struct KeychainOptions {
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDevice;
    bool synchronizable = false;
    bool useDataProtectionKeychain = false;
};

// A failure reported by the keychain binding itself (the "platform failure"
// that the secret classifiers look at): an error code, a message and details.
//
// Transient states of the keychain service carry "keystore" in their code, so
// that callers retry them and never take them for a missing item.
class KeychainException : public std::runtime_error {
public:
    // The collection holding the item is locked: the item may exist.
    static constexpr const char* kLocked = "keystore_locked";
    // No keychain service answers (no Secret Service on the session bus).
    static constexpr const char* kUnavailable = "keystore_unavailable";
    // The keychain service did not answer in time.
    static constexpr const char* kTimeout = "keystore_timeout";
    // The user refused access (an unlock prompt was dismissed).
    static constexpr const char* kAccessDeniedByUser = "access_denied_by_user";
    static constexpr const char* kAccessDenied = "access_denied";
    static constexpr const char* kCouldNotDelete = "could_not_delete";
    static constexpr const char* kOther = "keychain_error";

    explicit KeychainException(QString code, QString message = {}, QString details = {});

    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    const QString& details() const { return _details; }
    // "KeychainException(code, message, details)".
    QString toString() const;

private:
    QString _code;
    QString _message;
    QString _details;
};

class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    // The value stored under `name`, or none when there is no such item.
    virtual QCoro::Task<std::optional<QString>> read(QString name, KeychainOptions options) = 0;
    // Creates or replaces the item; it takes the writer's accessibility.
    virtual QCoro::Task<void> write(QString name, QString value, KeychainOptions options) = 0;
    // Deleting a missing item is not a failure.
    virtual QCoro::Task<void> remove(QString name, KeychainOptions options) = 0;
    // Every item of the service stored under options.accessibility.
    virtual QCoro::Task<std::map<QString, QString>> readAll(KeychainOptions options) = 0;
};

// Items in memory, for tests: failures can be injected per call, calls are
// recorded, and an optional latency makes every call wait on a scheduler.
class InMemoryKeychainBackend final : public KeychainBackend {
public:
    enum class Op { read, write, remove, readAll };
    struct Call {
        Op op;
        QString name; // empty for readAll
        KeychainAccessibility accessibility;
    };
    struct Item {
        QString value;
        KeychainAccessibility accessibility;
    };
    // Answers a failure to raise for a call, or none to let it through.
    using FailureHook = std::function<std::optional<KeychainException>(const Call&)>;

    QCoro::Task<std::optional<QString>> read(QString name, KeychainOptions options) override;
    QCoro::Task<void> write(QString name, QString value, KeychainOptions options) override;
    QCoro::Task<void> remove(QString name, KeychainOptions options) override;
    QCoro::Task<std::map<QString, QString>> readAll(KeychainOptions options) override;

    void setFailureHook(FailureHook hook) { _hook = std::move(hook); }
    // The next `times` calls of `op` on `name` (any name when empty) fail.
    void failNext(Op op, QString name, KeychainException failure, int times = 1);
    // While locked every call fails with KeychainException::kLocked.
    void setLocked(bool locked) { _locked = locked; }
    // Every call first waits latencyMs on the scheduler (nullptr: no wait).
    void setLatency(Scheduler* scheduler, int64_t latencyMs)
    {
        _scheduler = scheduler;
        _latencyMs = latencyMs;
    }

    void setItem(const QString& name, const QString& value,
        KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDevice);
    std::optional<QString> value(const QString& name) const;
    std::optional<Item> item(const QString& name) const;
    const std::map<QString, Item>& items() const { return _items; }
    const std::vector<Call>& calls() const { return _calls; }
    int countCalls(Op op, const QString& name = {}) const;
    void clearCalls() { _calls.clear(); }

private:
    QCoro::Task<void> _enter(Op op, QString name, KeychainAccessibility accessibility);

    struct PendingFailure {
        Op op;
        QString name;
        KeychainException failure;
        int times;
    };
    std::map<QString, Item> _items;
    std::vector<Call> _calls;
    std::vector<PendingFailure> _pending;
    FailureHook _hook;
    bool _locked = false;
    Scheduler* _scheduler = nullptr;
    int64_t _latencyMs = 0;
};

} // namespace quorvell
