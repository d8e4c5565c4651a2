#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace quorvell {

class RuntimeContext;

// A failure reported by a host handler of a named channel.
class HostPlatformError : public std::runtime_error {
public:
    HostPlatformError(QString code, QString message = {})
        : std::runtime_error((code + QStringLiteral(": ") + message).toStdString())
        , _code(std::move(code))
    {
    }
    const QString& code() const { return _code; }

private:
    QString _code;
};

// The host's side of the channel "quorvell/screen_privacy". handle() answers
// the method's result (an invalid QVariant is an empty answer), raises
// HostPlatformError for a host failure, or answers notImplemented.
class ScreenPrivacyBridge {
public:
    static constexpr const char* kChannel = "quorvell/screen_privacy";
    static constexpr const char* kSetEnabled = "setEnabled";

    struct Answer {
        bool implemented = true;
        QVariant value;
    };

    virtual ~ScreenPrivacyBridge() = default;
    virtual QCoro::Task<Answer> handle(QString method, QVariantMap arguments) = 0;

    // "enabled" of the arguments; anything but a bool counts as false.
    static bool enabledArgument(const QVariantMap& arguments);
};

// X11 and Wayland offer no way for an application to keep its windows out of
// screenshots or screen sharing: the bridge remembers the request and
// answers false, so callers keep the previous setting.
class LinuxScreenPrivacyBridge final : public ScreenPrivacyBridge {
public:
    QCoro::Task<Answer> handle(QString method, QVariantMap arguments) override;
    bool requested() const { return _requested; }

private:
    bool _requested = false;
};

// The one place that asks the host to hide the windows from capture.
class ScreenPrivacy {
public:
    // True only when the host confirmed; false with no handler, a host
    // failure or an empty answer. Other failures pass through.
    static QCoro::Task<bool> apply(RuntimeContext& ctx, bool enabled);

    // The handler of this runtime (nullptr: none on this platform).
    static void installBridge(RuntimeContext& ctx, std::shared_ptr<ScreenPrivacyBridge> bridge);
    static std::shared_ptr<ScreenPrivacyBridge> bridge(RuntimeContext& ctx);
};

} // namespace quorvell
