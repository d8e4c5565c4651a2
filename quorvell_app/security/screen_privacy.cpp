#include "security/screen_privacy.h"

#include "core/runtime_context.h"

#include <mutex>

namespace quorvell {

namespace {
struct ScreenPrivacyRuntime {
    std::mutex mutex;
    std::shared_ptr<ScreenPrivacyBridge> bridge;
};
} // namespace

bool ScreenPrivacyBridge::enabledArgument(const QVariantMap& arguments)
{
    const QVariant v = arguments.value(QStringLiteral("enabled"));
    return v.typeId() == QMetaType::Bool && v.toBool();
}

QCoro::Task<ScreenPrivacyBridge::Answer> LinuxScreenPrivacyBridge::handle(QString method, QVariantMap arguments)
{
    if (method != QLatin1String(kSetEnabled)) {
        co_return Answer{false, QVariant()};
    }
    _requested = enabledArgument(arguments);
    co_return Answer{true, QVariant(false)};
}

void ScreenPrivacy::installBridge(RuntimeContext& ctx, std::shared_ptr<ScreenPrivacyBridge> bridge)
{
    auto& rt = ctx.slot<ScreenPrivacyRuntime>();
    std::lock_guard lock(rt.mutex);
    rt.bridge = std::move(bridge);
}

std::shared_ptr<ScreenPrivacyBridge> ScreenPrivacy::bridge(RuntimeContext& ctx)
{
    auto& rt = ctx.slot<ScreenPrivacyRuntime>();
    std::lock_guard lock(rt.mutex);
    return rt.bridge;
}

QCoro::Task<bool> ScreenPrivacy::apply(RuntimeContext& ctx, bool enabled)
{
    auto handler = bridge(ctx);
    if (!handler) {
        co_return false;
    }
    QVariantMap args;
    args.insert(QStringLiteral("enabled"), enabled);
    ScreenPrivacyBridge::Answer answer;
    try {
        answer = co_await handler->handle(QString::fromLatin1(ScreenPrivacyBridge::kSetEnabled), args);
    } catch (const HostPlatformError&) {
        co_return false;
    }
    if (!answer.implemented || !answer.value.isValid() || answer.value.isNull()) {
        co_return false;
    }
    co_return answer.value.typeId() == QMetaType::Bool&& answer.value.toBool();
}

} // namespace quorvell
