#include "connectivity/network_reachability.h"

#include <QNetworkInformation>

namespace quorvell {

namespace {

QStringList kindsOf(const QNetworkInformation& info)
{
    if (info.reachability() == QNetworkInformation::Reachability::Disconnected) {
        return {QStringLiteral("none")};
    }
    if (info.reachability() == QNetworkInformation::Reachability::Unknown) {
        return {};
    }
    switch (info.transportMedium()) {
    case QNetworkInformation::TransportMedium::WiFi:
        return {QStringLiteral("wifi")};
    case QNetworkInformation::TransportMedium::Ethernet:
        return {QStringLiteral("ethernet")};
    case QNetworkInformation::TransportMedium::Cellular:
        return {QStringLiteral("mobile")};
    case QNetworkInformation::TransportMedium::Bluetooth:
        return {QStringLiteral("bluetooth")};
    default:
        return {QStringLiteral("other")};
    }
}

} // namespace

std::unique_ptr<SystemNetworkReachability> SystemNetworkReachability::tryCreate()
{
    if (!QNetworkInformation::loadDefaultBackend()
        && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        return nullptr;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    if (info == nullptr) {
        return nullptr;
    }
    std::unique_ptr<SystemNetworkReachability> source(new SystemNetworkReachability());
    SystemNetworkReachability* raw = source.get();
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, raw, [raw] { raw->_publish(); });
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, raw, [raw] { raw->_publish(); });
    return source;
}

std::optional<QStringList> SystemNetworkReachability::current() const
{
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (info == nullptr) {
        return std::nullopt;
    }
    const QStringList kinds = kindsOf(*info);
    if (kinds.isEmpty()) {
        return std::nullopt;
    }
    return kinds;
}

void SystemNetworkReachability::_publish()
{
    if (const auto kinds = current()) {
        Q_EMIT resultsChanged(*kinds);
    }
}

} // namespace quorvell
