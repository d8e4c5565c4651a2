#include "security/keychain_backend.h"

#include <algorithm>

namespace quorvell {

QString toText(KeychainAccessibility accessibility)
{
    switch (accessibility) {
    case KeychainAccessibility::afterFirstUnlockThisDevice:
        return QStringLiteral("first_unlock_this_device");
    case KeychainAccessibility::afterFirstUnlock:
        return QStringLiteral("first_unlock");
    case KeychainAccessibility::unlocked:
        return QStringLiteral("unlocked");
    case KeychainAccessibility::unlockedThisDevice:
        return QStringLiteral("unlocked_this_device");
    }
    return QStringLiteral("first_unlock_this_device");
}

KeychainException::KeychainException(QString code, QString message, QString details)
    : std::runtime_error(QStringLiteral("KeychainException(%1, %2, %3)").arg(code, message, details).toStdString())
    , _code(std::move(code))
    , _message(std::move(message))
    , _details(std::move(details))
{
}

QString KeychainException::toString() const
{
    return QStringLiteral("KeychainException(%1, %2, %3)").arg(_code, _message, _details);
}

void InMemoryKeychainBackend::failNext(Op op, QString name, KeychainException failure, int times)
{
    _pending.push_back(PendingFailure{op, std::move(name), std::move(failure), times});
}

void InMemoryKeychainBackend::setItem(const QString& name, const QString& value, KeychainAccessibility accessibility)
{
    _items[name] = Item{value, accessibility};
}

std::optional<QString> InMemoryKeychainBackend::value(const QString& name) const
{
    auto it = _items.find(name);
    if (it == _items.end()) {
        return std::nullopt;
    }
    return it->second.value;
}

std::optional<InMemoryKeychainBackend::Item> InMemoryKeychainBackend::item(const QString& name) const
{
    auto it = _items.find(name);
    if (it == _items.end()) {
        return std::nullopt;
    }
    return it->second;
}

int InMemoryKeychainBackend::countCalls(Op op, const QString& name) const
{
    return static_cast<int>(std::count_if(
        _calls.begin(), _calls.end(), [&](const Call& c) { return c.op == op && (name.isEmpty() || c.name == name); }));
}

QCoro::Task<void> InMemoryKeychainBackend::_enter(Op op, QString name, KeychainAccessibility accessibility)
{
    if (_scheduler != nullptr && _latencyMs > 0) {
        co_await _scheduler->sleep(_latencyMs);
    }
    const Call call{op, name, accessibility};
    _calls.push_back(call);
    if (_locked) {
        throw KeychainException(
            QString::fromLatin1(KeychainException::kLocked), QStringLiteral("the collection is locked"));
    }
    for (auto it = _pending.begin(); it != _pending.end(); ++it) {
        if (it->op == op && (it->name.isEmpty() || it->name == name)) {
            KeychainException failure = it->failure;
            if (--it->times <= 0) {
                _pending.erase(it);
            }
            throw failure;
        }
    }
    if (_hook) {
        if (auto failure = _hook(call)) {
            throw *failure;
        }
    }
}

QCoro::Task<std::optional<QString>> InMemoryKeychainBackend::read(QString name, KeychainOptions options)
{
    co_await _enter(Op::read, name, options.accessibility);
    co_return value(name);
}

QCoro::Task<void> InMemoryKeychainBackend::write(QString name, QString value, KeychainOptions options)
{
    co_await _enter(Op::write, name, options.accessibility);
    _items[name] = Item{std::move(value), options.accessibility};
}

QCoro::Task<void> InMemoryKeychainBackend::remove(QString name, KeychainOptions options)
{
    co_await _enter(Op::remove, name, options.accessibility);
    _items.erase(name);
}

QCoro::Task<std::map<QString, QString>> InMemoryKeychainBackend::readAll(KeychainOptions options)
{
    co_await _enter(Op::readAll, QString(), options.accessibility);
    std::map<QString, QString> out;
    for (const auto& [name, item] : _items) {
        if (item.accessibility == options.accessibility) {
            out.emplace(name, item.value);
        }
    }
    co_return out;
}

} // namespace quorvell
