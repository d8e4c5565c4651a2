#include "transport/transport_report.h"

#include "core/json.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <set>

namespace quorvell {

Json TransportReport::toJson() const
{
    Json j = Json::object();
    j["build"] = build;
    j["platform"] = toStd(platform);
    j["net_kind"] = toStd(netKind);
    j["path_used"] = toStd(pathUsed);
    j["paths_failed"] = Json::array();
    for (const QString& k : pathsFailed) {
        j["paths_failed"].push_back(toStd(k));
    }
    j["country_hint"] = toStd(countryHint);
    return j;
}

QString TransportReport::countryFromLocale(const std::optional<QString>& regionCode)
{
    const QString c = regionCode.value_or(QString()).trimmed().toUpper();
    if (c.size() != 2) {
        return {};
    }
    for (QChar ch : c) {
        if (ch < u'A' || ch > u'Z') {
            return {};
        }
    }
    return c;
}

QStringList TransportReport::failedKindsFromMemory(
    const QString& memoryJson, const QString& networkId, int64_t nowMs, const Json& paths)
{
    const auto memory = parseJsonObject(memoryJson.toUtf8());
    if (!memory) {
        return {};
    }
    const Json* networks = json::member(*memory, "networks");
    const Json* entry = networks != nullptr ? json::member(*networks, toStd(networkId)) : nullptr;
    const Json* failed = entry != nullptr ? json::member(*entry, "failed_at_ms") : nullptr;
    if (failed == nullptr || !failed->is_object() || !paths.is_array()) {
        return {};
    }
    std::set<QString> kinds;
    for (const auto& [key, value] : failed->items()) {
        bool ok = false;
        const qlonglong index = toQString(key).toLongLong(&ok);
        if (!ok || index < 0 || index >= static_cast<qlonglong>(paths.size())) {
            continue;
        }
        const int64_t at = json::truncatedInt(value).value_or(0);
        if (nowMs - at > 86'400'000) {
            continue;
        }
        const Json& path = paths[static_cast<size_t>(index)];
        const Json* kind = path.is_object() ? json::member(path, "kind") : nullptr;
        if (kind != nullptr && kind->is_string()) {
            kinds.insert(toQString(kind->get_ref<const std::string&>()));
        }
    }
    return QStringList(kinds.begin(), kinds.end());
}

} // namespace quorvell
