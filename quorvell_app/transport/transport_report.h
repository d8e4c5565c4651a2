#pragma once

// The small daily report to the relay of which network path works and
// which path kinds failed recently. It carries no account or device id.

#include "core/json_fwd.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace quorvell {

struct TransportReport {
    int64_t build = 0;
    QString platform = QStringLiteral("macos");
    QString netKind = QStringLiteral("other");
    QString pathUsed = QStringLiteral("direct");
    QStringList pathsFailed; // sorted, distinct
    QString countryHint;

    // Exactly "build", "platform", "net_kind", "path_used", "paths_failed", "country_hint".
    Json toJson() const;

    // Two upper-case letters, or "".
    static QString countryFromLocale(const std::optional<QString>& regionCode);
    // The kinds of the paths that failed on this network within the last
    // 24 hours (inclusive), sorted; bad memory gives none.
    static QStringList failedKindsFromMemory(
        const QString& memoryJson, const QString& networkId, int64_t nowMs, const Json& paths);
};

} // namespace quorvell
