// Transport paths: whether the local transport proxy runs, the user's
// network settings for it, newer signed endpoint lists, its state kept
// across restarts, and the daily transport report.
//
// The user's switch ("transport_proxy_disabled_v1") and the server's
// ("transport_proxy_server_disabled_v1") are kept apart: the proxy runs only
// while neither turns it off, so a server turning it back on never overrides
// a user who switched it off.

#include "app/app_controller.h"
#include "app/relay_client_session.h"

#include "core/async.h"
#include "core/change_hub.h"
#include "core/diag_log.h"
#include "core/json.h"
#include "core/preferences_store.h"
#include "core/runtime_context.h"
#include "diagnostics/short_reason.h"
#include "server_config/server_config_repository.h"
#include "transport/keys_client.h"
#include "transport/relay_http_api.h"
#include "transport/server_clock.h"
#include "transport/transport_core.h"
#include "transport/transport_paths.h"
#include "transport/transport_report.h"
#include "version/app_package_info.h"

#include <QLocale>
#include <QUrl>

namespace quorvell {

namespace {
const QString kUserDisabledKey = QStringLiteral("transport_proxy_disabled_v1");
const QString kServerDisabledKey = QStringLiteral("transport_proxy_server_disabled_v1");
const QString kEndpointsCacheKey = QStringLiteral("transport_endpoints_cache_v1");
const QString kPathMemoryKey = QStringLiteral("transport_path_memory_v1");
const QString kTorAllowedKey = QStringLiteral("transport_tor_allowed_v1");
const QString kProxyHostKey = QStringLiteral("transport_proxy_host_v1");
const QString kProxyPortKey = QStringLiteral("transport_proxy_port_v1");
const QString kSocksAddrKey = QStringLiteral("transport_socks_addr_v1");
const QString kReportOptOutKey = QStringLiteral("transport_report_optout_v1");
const QString kReportDayKey = QStringLiteral("transport_report_day_v1");
constexpr int64_t kEndpointsFetchTimeoutMs = 8'000;
constexpr int64_t kDayMs = 86'400'000;

#ifndef QUORVELL_ENDPOINTS_PUBKEY_1
#define QUORVELL_ENDPOINTS_PUBKEY_1 ""
#endif
#ifndef QUORVELL_ENDPOINTS_PUBKEY_2
#define QUORVELL_ENDPOINTS_PUBKEY_2 ""
#endif
} // namespace

QStringList AppController::transportEndpointKeys()
{
    return {QStringLiteral(QUORVELL_ENDPOINTS_PUBKEY_1), QStringLiteral(QUORVELL_ENDPOINTS_PUBKEY_2)};
}

// ---- Getters ----

bool AppController::transportPathsEnabled() const
{
    return transportPathsUserEnabled() && !(_prefs && _prefs->getBool(kServerDisabledKey).value_or(false));
}

bool AppController::transportPathsUserEnabled() const
{
    return !_prefs || !_prefs->getBool(kUserDisabledKey).value_or(false);
}

bool AppController::transportTorAllowed() const
{
    return _prefs && _prefs->getBool(kTorAllowedKey).value_or(false);
}

QString AppController::transportSocksAddr() const
{
    return _prefs ? _prefs->getString(kSocksAddrKey).value_or(QString()) : QString();
}

QString AppController::transportProxyHost() const
{
    return _prefs ? _prefs->getString(kProxyHostKey).value_or(QString()) : QString();
}

int AppController::transportProxyPort() const
{
    return _prefs ? static_cast<int>(_prefs->getInt(kProxyPortKey).value_or(443)) : 443;
}

bool AppController::transportReportsEnabled() const
{
    return _transport.flags.reportEnabled && !(_prefs && _prefs->getBool(kReportOptOutKey).value_or(false));
}

std::optional<TransportStatus> AppController::transportStatus() const
{
    return _transport.paths ? _transport.paths->status() : std::nullopt;
}

std::shared_ptr<const TransportPaths> AppController::activeTransportPaths() const
{
    return _transport.paths;
}

// ---- Start and stop ----

QCoro::Task<void> AppController::_initTransportPaths()
{
    if (_transport.paths || !transportPathsEnabled()) {
        co_return;
    }
    PreferencesStore& prefs = _preferences();
    try {
        std::optional<TransportCore> core = TransportCore::tryLoad();
        if (!core) {
            _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("core_unavailable"));
            co_return;
        }
        QString list = prefs.getString(kEndpointsCacheKey).value_or(QString()).trimmed();
        if (list.isEmpty()) {
            list = TransportPaths::bootstrapListJson({}, QUrl(keysBaseUrl()), QUrl(relayHttpBaseUrl()));
        }
        const bool allowTor = _transport.flags.torEnabled && prefs.getBool(kTorAllowedKey).value_or(false);
        auto paths = std::make_shared<TransportPaths>(allowTor, list, *core, QUrl(keysBaseUrl()),
            prefs.getString(kPathMemoryKey).value_or(QString()), _service.transportNetworkId,
            prefs.getString(kProxyHostKey).value_or(QString()),
            static_cast<int>(prefs.getInt(kProxyPortKey).value_or(443)), QUrl(relayHttpBaseUrl()),
            prefs.getString(kSocksAddrKey).value_or(QString()));
        if (paths->start()) {
            _transport.paths = paths;
            // Every client of this runtime, however old, now goes through it.
            _ctx.slot<ActiveTransportPaths>().set(paths);
            _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("proxy_started"),
                {{QStringLiteral("port"), QVariant::fromValue<qint64>(paths->port())},
                    {QStringLiteral("version"), core->version()}});
        } else {
            _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("proxy_start_failed"));
        }
    } catch (const std::exception& e) {
        _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("proxy_init_error"),
            {{QStringLiteral("err"), errorTypeName(e)}});
    }
}

QCoro::Task<void> AppController::_shutdownTransportPaths()
{
    // Cleared first, so no new request is routed to a proxy that is stopping.
    std::shared_ptr<TransportPaths> paths = std::move(_transport.paths);
    _transport.paths.reset();
    if (!paths) {
        co_return;
    }
    _ctx.slot<ActiveTransportPaths>().set(nullptr);
    try {
        const auto status = paths->status();
        const QString memory = status ? status->memoryJson : QString();
        PreferencesStore& prefs = _preferences();
        if (!memory.isEmpty()) {
            prefs.setString(kPathMemoryKey, memory);
        }
        prefs.setString(kEndpointsCacheKey, paths->endpointListJson());
    } catch (...) {
    }
    paths->stop();
}

// ---- Signed endpoint lists ----

bool AppController::_applySignedEndpoints(TransportPaths& paths, const QString& document)
{
    const int64_t now = ServerClock::instance(_ctx).nowMs();
    bool accepted = false;
    for (const QString& key : _transport.endpointKeys.value_or(transportEndpointKeys())) {
        if (key.isEmpty()) {
            continue;
        }
        if (paths.applySignedList(now, document, key)) {
            accepted = true;
            break;
        }
    }
    if (accepted && _prefs) {
        _prefs->setString(kEndpointsCacheKey, paths.endpointListJson());
    }
    return accepted;
}

QCoro::Task<void> AppController::_refreshTransportEndpoints(std::shared_ptr<TransportPaths> paths)
{
    QPointer<AppController> self(this);
    if (!paths) {
        co_return;
    }
    std::unique_ptr<KeysClient> ownClient;
    KeysClient* keys = _keys.get();
    if (keys == nullptr) {
        ownClient = std::make_unique<KeysClient>(_ctx, QUrl(keysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
        keys = ownClient.get();
    }
    QCoro::Task<std::optional<QString>> fetch = keys->getTransportEndpoints();
    const auto answer = co_await awaitWithTimeout(_ctx.scheduler(), std::move(fetch), kEndpointsFetchTimeoutMs);
    if (!self) {
        co_return;
    }
    if (!answer || !*answer || (*answer)->trimmed().isEmpty()) {
        co_return;
    }
    const bool accepted = _applySignedEndpoints(*paths, **answer);
    _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("endpoints_refresh"),
        {{QStringLiteral("accepted"), accepted},
            {QStringLiteral("issued_at_ms"), QVariant::fromValue<qint64>(paths->issuedAtMs())}});
}

QCoro::Task<bool> AppController::applyTransportEndpointsLink(QString document)
{
    const std::shared_ptr<TransportPaths> paths = _transport.paths;
    if (!paths) {
        co_return false;
    }
    const bool accepted = _applySignedEndpoints(*paths, document);
    _ctx.diag().event(
        QStringLiteral("transport"), QStringLiteral("endpoints_link"), {{QStringLiteral("accepted"), accepted}});
    co_return accepted;
}

// ---- User settings ----

QCoro::Task<void> AppController::setTransportPathsEnabled(bool enabled)
{
    QPointer<AppController> self(this);
    if (!_prefs) {
        co_return;
    }
    if (enabled) {
        _prefs->remove(kUserDisabledKey);
        co_await _initTransportPaths();
    } else {
        _prefs->setBool(kUserDisabledKey, true);
        co_await _shutdownTransportPaths();
    }
    if (self) {
        _raiseChange(kSettingsChange, kUserDisabledKey);
    }
}

QCoro::Task<void> AppController::setTransportProxy(QString host, int port)
{
    if (!_prefs) {
        co_return;
    }
    const QString h = host.trimmed().toLower();
    if (!h.isEmpty()) {
        _prefs->setString(kProxyHostKey, h);
        _prefs->setInt(kProxyPortKey, port);
    } else {
        _prefs->remove(kProxyHostKey);
        _prefs->remove(kProxyPortKey);
    }
    if (_transport.paths) {
        _transport.paths->setUserPaths(h, h.isEmpty() ? 443 : port);
    }
    _ctx.diag().event(
        QStringLiteral("transport"), QStringLiteral("proxy_set"), {{QStringLiteral("has"), !h.isEmpty()}});
    _raiseChange(kSettingsChange, kProxyHostKey);
}

QCoro::Task<void> AppController::setTransportSocks(QString address)
{
    if (!_prefs) {
        co_return;
    }
    const QString a = address.trimmed();
    if (a.isEmpty()) {
        _prefs->remove(kSocksAddrKey);
    } else {
        _prefs->setString(kSocksAddrKey, a);
    }
    if (_transport.paths) {
        _transport.paths->setUserPaths(std::nullopt, std::nullopt, a);
    }
    _raiseChange(kSettingsChange, kSocksAddrKey);
}

QCoro::Task<void> AppController::setTransportTorAllowed(bool allowed)
{
    if (!_prefs) {
        co_return;
    }
    _prefs->setBool(kTorAllowedKey, allowed);
    if (_transport.paths) {
        _transport.paths->setAllowances(allowed && _transport.flags.torEnabled);
    }
    _raiseChange(kSettingsChange, kTorAllowedKey);
}

// ---- Server flags ----

QCoro::Task<void> AppController::_applyTransportFlags(const ServerConfigRepository& repository)
{
    if (!repository.transportResolved()) {
        co_return;
    }
    co_await _applyTransportFlagsRecord(repository.transportFlags());
}

QCoro::Task<void> AppController::_applyTransportFlagsRecord(TransportFlags flags)
{
    QPointer<AppController> self(this);
    if (flags == _transport.flags) {
        co_return;
    }
    _transport.flags = flags;
    _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("flags_applied"),
        {{QStringLiteral("enabled"), flags.enabled}, {QStringLiteral("report"), flags.reportEnabled},
            {QStringLiteral("tor"), flags.torEnabled},
            {QStringLiteral("endpoints_version"), QVariant::fromValue<qint64>(flags.endpointsVersion)}});
    try {
        if (!flags.enabled) {
            // The server's own switch: the user's stays as the user set it.
            if (_prefs) {
                _prefs->setBool(kServerDisabledKey, true);
            }
            co_await _shutdownTransportPaths();
            co_return;
        }
        if (_prefs) {
            _prefs->remove(kServerDisabledKey);
        }
        if (!_transport.paths && _prefs) {
            co_await _initTransportPaths();
            if (!self) {
                co_return;
            }
        }
        const std::shared_ptr<TransportPaths> paths = _transport.paths;
        if (!paths) {
            co_return;
        }
        paths->setAllowances(flags.torEnabled && transportTorAllowed());
        if (flags.endpointsVersion > paths->issuedAtMs()) {
            co_await _refreshTransportEndpoints(paths);
        }
    } catch (const std::exception& e) {
        if (self) {
            _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("flags_apply_error"),
                {{QStringLiteral("err"), errorTypeName(e)}});
        }
    }
}

// ---- Transport report ----

std::optional<TransportReport> AppController::buildTransportReport(int64_t nowMs) const
{
    const std::shared_ptr<TransportPaths> paths = _transport.paths;
    if (!paths) {
        return std::nullopt;
    }
    const std::optional<TransportStatus> status = paths->status();
    if (!status) {
        return std::nullopt;
    }
    TransportReport report;
    bool numeric = false;
    const qlonglong build = AppPackageInfo::buildNumberFromEnv().toLongLong(&numeric);
    report.build = numeric ? build : 0;
    report.netKind = _service.transportNetworkKind;
    report.pathUsed
        = status->currentKind.value_or(QString()).isEmpty() ? QStringLiteral("direct") : *status->currentKind;
    const Json effective = paths->effectiveList();
    const Json* list = json::member(effective, "paths");
    report.pathsFailed = TransportReport::failedKindsFromMemory(
        status->memoryJson, status->networkId, nowMs, list != nullptr ? *list : Json::array());
    const QString region = QLocale::territoryToCode(QLocale::system().territory());
    report.countryHint = TransportReport::countryFromLocale(region.isEmpty() ? std::nullopt : std::optional(region));
    return report;
}

QCoro::Task<void> AppController::_maybeSendTransportReport()
{
    QPointer<AppController> self(this);
    if (!transportReportsEnabled() || !_prefs || !_relay || _relay->httpApi() == nullptr) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    const int64_t today = now / kDayMs;
    if (_prefs->getInt(kReportDayKey).value_or(-1) >= today) {
        co_return;
    }
    const std::optional<TransportReport> report = buildTransportReport(now);
    if (!report) {
        co_return;
    }
    bool ok = false;
    try {
        QCoro::Task<bool> post = _relay->httpApi()->postTransportReport(report->toJson());
        ok = co_await std::move(post);
    } catch (...) {
        ok = false;
    }
    if (!self) {
        co_return;
    }
    if (ok && _prefs) {
        _prefs->setInt(kReportDayKey, today);
    }
    _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("report_sent"),
        {{QStringLiteral("ok"), ok}, {QStringLiteral("path"), report->pathUsed},
            {QStringLiteral("failed"), QVariant::fromValue<qint64>(report->pathsFailed.size())}});
}

} // namespace quorvell
