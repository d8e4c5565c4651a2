#pragma once

// The fixed texts of the delivery diagnostics screens, built from plain
// values so they can be checked character for character.

#include "storage/app_db_delivery_records.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <vector>

namespace quorvell {

// "59 мин назад", "47 ч назад", "2 дн назад".
QString _ageLabel(int64_t ageMs);
// Heal totals as the diagnostics show them: largest count first, "kind=n"
// joined by " · "; "нет" when there are none.
QString formatHealTotals(const QMap<QString, int64_t>& totals);
// The failed outbox rows (newest first, at most 30) as one line.
QString formatOutboxFailedSummary(const std::vector<OutboxFailedRow>& rows, int64_t nowMs);

} // namespace quorvell
