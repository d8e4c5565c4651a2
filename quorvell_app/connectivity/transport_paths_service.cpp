// The transport paths service: the local transport proxy, its settings,
// signed endpoint lists and the daily transport report (see the header for
// the two switches that turn it off).

#include "connectivity/transport_paths_service.h"
#include "connectivity/transport_paths_host.h"

#include "core/async.h"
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

TransportPathsService::TransportPathsService(RuntimeContext& ctx, TransportPathsHost& host)
    : _ctx(ctx)
    , _host(host)
{
}

TransportPathsService::~TransportPathsService() = default;

QStringList TransportPathsService::transportEndpointKeys()
{
    return {QStringLiteral(QUORVELL_ENDPOINTS_PUBKEY_1), QStringLiteral(QUORVELL_ENDPOINTS_PUBKEY_2)};
}

// ---- Getters ----

bool TransportPathsService::transportPathsEnabled() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return transportPathsUserEnabled() && !(prefs && prefs->getBool(kServerDisabledKey).value_or(false));
}

bool TransportPathsService::transportPathsUserEnabled() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return !prefs || !prefs->getBool(kUserDisabledKey).value_or(false);
}

bool TransportPathsService::transportTorAllowed() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return prefs && prefs->getBool(kTorAllowedKey).value_or(false);
}

QString TransportPathsService::transportSocksAddr() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return prefs ? prefs->getString(kSocksAddrKey).value_or(QString()) : QString();
}

QString TransportPathsService::transportProxyHost() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return prefs ? prefs->getString(kProxyHostKey).value_or(QString()) : QString();
}

int TransportPathsService::transportProxyPort() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return prefs ? static_cast<int>(prefs->getInt(kProxyPortKey).value_or(443)) : 443;
}

bool TransportPathsService::transportReportsEnabled() const
{
    const PreferencesStore* prefs = _host.transportPreferences();
    return _transport.flags.reportEnabled && !(prefs && prefs->getBool(kReportOptOutKey).value_or(false));
}

std::optional<TransportStatus> TransportPathsService::transportStatus() const
{
    return _transport.paths ? _transport.paths->status() : std::nullopt;
}

std::shared_ptr<const TransportPaths> TransportPathsService::activeTransportPaths() const
{
    return _transport.paths;
}

// ---- Start and stop ----

QCoro::Task<void> TransportPathsService::_initTransportPaths()
{
    if (_transport.paths || !transportPathsEnabled()) {
        co_return;
    }
    PreferencesStore& prefs = _host.transportOpenPreferences();
    try {
        std::optional<TransportCore> core = TransportCore::tryLoad();
        if (!core) {
            _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("core_unavailable"));
            co_return;
        }
        QString list = prefs.getString(kEndpointsCacheKey).value_or(QString()).trimmed();
        if (list.isEmpty()) {
            list = TransportPaths::bootstrapListJson(
                {}, QUrl(_host.transportKeysBaseUrl()), QUrl(_host.transportRelayHttpBaseUrl()));
        }
        const bool allowTor = _transport.flags.torEnabled && prefs.getBool(kTorAllowedKey).value_or(false);
        auto paths = std::make_shared<TransportPaths>(allowTor, list, *core, QUrl(_host.transportKeysBaseUrl()),
            prefs.getString(kPathMemoryKey).value_or(QString()), _transport.transportNetworkId,
            prefs.getString(kProxyHostKey).value_or(QString()),
            static_cast<int>(prefs.getInt(kProxyPortKey).value_or(443)), QUrl(_host.transportRelayHttpBaseUrl()),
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

QCoro::Task<void> TransportPathsService::_shutdownTransportPaths()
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
        PreferencesStore& prefs = _host.transportOpenPreferences();
        if (!memory.isEmpty()) {
            prefs.setString(kPathMemoryKey, memory);
        }
        prefs.setString(kEndpointsCacheKey, paths->endpointListJson());
    } catch (...) {
    }
    paths->stop();
}

// ---- Signed endpoint lists ----

bool TransportPathsService::_applySignedEndpoints(TransportPaths& paths, const QString& document)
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
    if (PreferencesStore* prefs = _host.transportPreferences(); accepted && prefs) {
        prefs->setString(kEndpointsCacheKey, paths.endpointListJson());
    }
    return accepted;
}

QCoro::Task<void> TransportPathsService::_refreshTransportEndpoints(std::shared_ptr<TransportPaths> paths)
{
    const LifetimeToken self = _lifetime.token();
    if (!paths) {
        co_return;
    }
    std::unique_ptr<KeysClient> ownClient;
    KeysClient* keys = _host.transportKeysClient();
    if (keys == nullptr) {
        ownClient = std::make_unique<KeysClient>(
            _ctx, QUrl(_host.transportKeysBaseUrl()), AppPackageInfo::buildNumberFromEnv());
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

QCoro::Task<bool> TransportPathsService::applyTransportEndpointsLink(QString document)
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

QCoro::Task<void> TransportPathsService::setTransportPathsEnabled(bool enabled)
{
    const LifetimeToken self = _lifetime.token();
    PreferencesStore* prefs = _host.transportPreferences();
    if (!prefs) {
        co_return;
    }
    if (enabled) {
        prefs->remove(kUserDisabledKey);
        co_await _initTransportPaths();
    } else {
        prefs->setBool(kUserDisabledKey, true);
        co_await _shutdownTransportPaths();
    }
    if (self) {
        _host.transportSettingChanged(kUserDisabledKey);
    }
}

QCoro::Task<void> TransportPathsService::setTransportProxy(QString host, int port)
{
    PreferencesStore* prefs = _host.transportPreferences();
    if (!prefs) {
        co_return;
    }
    const QString h = host.trimmed().toLower();
    if (!h.isEmpty()) {
        prefs->setString(kProxyHostKey, h);
        prefs->setInt(kProxyPortKey, port);
    } else {
        prefs->remove(kProxyHostKey);
        prefs->remove(kProxyPortKey);
    }
    if (_transport.paths) {
        _transport.paths->setUserPaths(h, h.isEmpty() ? 443 : port);
    }
    _ctx.diag().event(
        QStringLiteral("transport"), QStringLiteral("proxy_set"), {{QStringLiteral("has"), !h.isEmpty()}});
    _host.transportSettingChanged(kProxyHostKey);
}

QCoro::Task<void> TransportPathsService::setTransportSocks(QString address)
{
    PreferencesStore* prefs = _host.transportPreferences();
    if (!prefs) {
        co_return;
    }
    const QString a = address.trimmed();
    if (a.isEmpty()) {
        prefs->remove(kSocksAddrKey);
    } else {
        prefs->setString(kSocksAddrKey, a);
    }
    if (_transport.paths) {
        _transport.paths->setUserPaths(std::nullopt, std::nullopt, a);
    }
    _host.transportSettingChanged(kSocksAddrKey);
}

QCoro::Task<void> TransportPathsService::setTransportTorAllowed(bool allowed)
{
    PreferencesStore* prefs = _host.transportPreferences();
    if (!prefs) {
        co_return;
    }
    prefs->setBool(kTorAllowedKey, allowed);
    if (_transport.paths) {
        _transport.paths->setAllowances(allowed && _transport.flags.torEnabled);
    }
    _host.transportSettingChanged(kTorAllowedKey);
}

// ---- Server flags ----

QCoro::Task<void> TransportPathsService::_applyTransportFlags(const ServerConfigRepository& repository)
{
    if (!repository.transportResolved()) {
        co_return;
    }
    co_await _applyTransportFlagsRecord(repository.transportFlags());
}

QCoro::Task<void> TransportPathsService::_applyTransportFlagsRecord(TransportFlags flags)
{
    const LifetimeToken self = _lifetime.token();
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
            if (PreferencesStore* prefs = _host.transportPreferences()) {
                prefs->setBool(kServerDisabledKey, true);
            }
            co_await _shutdownTransportPaths();
            co_return;
        }
        if (PreferencesStore* prefs = _host.transportPreferences()) {
            prefs->remove(kServerDisabledKey);
        }
        if (!_transport.paths && _host.transportPreferences()) {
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

std::optional<TransportReport> TransportPathsService::buildTransportReport(int64_t nowMs) const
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
    report.netKind = _transport.transportNetworkKind;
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

QCoro::Task<void> TransportPathsService::_maybeSendTransportReport()
{
    const LifetimeToken self = _lifetime.token();
    PreferencesStore* prefs = _host.transportPreferences();
    RelayHttpApi* api = _host.transportRelayHttpApi();
    if (!transportReportsEnabled() || !prefs || api == nullptr) {
        co_return;
    }
    const int64_t now = _ctx.clock().nowMs();
    const int64_t today = now / kDayMs;
    if (prefs->getInt(kReportDayKey).value_or(-1) >= today) {
        co_return;
    }
    const std::optional<TransportReport> report = buildTransportReport(now);
    if (!report) {
        co_return;
    }
    bool ok = false;
    try {
        QCoro::Task<bool> post = api->postTransportReport(report->toJson());
        ok = co_await std::move(post);
    } catch (...) {
        ok = false;
    }
    if (!self) {
        co_return;
    }
    // The preferences are looked up again: the post may have outlived them.
    if (PreferencesStore* stored = _host.transportPreferences(); ok && stored) {
        stored->setInt(kReportDayKey, today);
    }
    _ctx.diag().event(QStringLiteral("transport"), QStringLiteral("report_sent"),
        {{QStringLiteral("ok"), ok}, {QStringLiteral("path"), report->pathUsed},
            {QStringLiteral("failed"), QVariant::fromValue<qint64>(report->pathsFailed.size())}});
}

} // namespace quorvell
