#pragma once

// Helpers the backup service's sources share.

#include "core/json.h"
#include "core/text.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvell::account_backup_detail {

// Trimmed entries, blanks dropped, order kept; `dedupe` keeps the first of
// equal entries.
inline QStringList cleanList(const QStringList& list, bool dedupe = false)
{
    QStringList out;
    for (const QString& item : list) {
        const QString t = item.trimmed();
        if (t.isEmpty() || (dedupe && out.contains(t))) {
            continue;
        }
        out.append(t);
    }
    return out;
}

inline std::optional<QString> jsonText(const Json& obj, std::string_view key)
{
    const Json* v = json::member(obj, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return toQString(v->get<std::string>());
}

// The short tag of a failure for diagnostic fields: lower-case letters and
// digits joined by "-", at most 20 characters.
QString shortErrorTag(const std::exception_ptr& failure);
// The failure's own text.
QString failureMessage(const std::exception_ptr& failure);

} // namespace quorvell::account_backup_detail
