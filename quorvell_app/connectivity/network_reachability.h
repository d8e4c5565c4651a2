#pragma once

// Which networks the computer can reach, as lists of kinds ("wifi",
// "ethernet", "mobile", "bluetooth", "vpn", "other", or "none" alone), with a
// change signal. The system source reads QNetworkInformation; tests publish
// their own lists.

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace quorvell {

class NetworkReachability : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The current list; none while it is not known.
    virtual std::optional<QStringList> current() const = 0;

Q_SIGNALS:
    // Every new list (consecutive equal lists included; the listener drops them).
    void resultsChanged(const QStringList& results);
};

// The platform's reachability service; none when no backend is available.
class SystemNetworkReachability final : public NetworkReachability {
    Q_OBJECT
public:
    static std::unique_ptr<SystemNetworkReachability> tryCreate();
    std::optional<QStringList> current() const override;

private:
    SystemNetworkReachability() = default;
    void _publish();
};

// A list the owner sets (tests, and platforms without a service).
class ManualNetworkReachability final : public NetworkReachability {
    Q_OBJECT
public:
    using NetworkReachability::NetworkReachability;
    std::optional<QStringList> current() const override { return _current; }
    void set(QStringList results)
    {
        _current = results;
        Q_EMIT resultsChanged(results);
    }

private:
    std::optional<QStringList> _current;
};

} // namespace quorvell
