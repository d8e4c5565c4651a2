#include "l10n/screen_texts.h"

namespace quorvell::l10n {

QString boundLabelText(
    const AppLocalizations& l10n, std::span<const ScreenTextBinding> bindings, const QString& englishLabel)
{
    for (const auto& b : bindings) {
        if (b.prefix == nullptr && englishLabel == QStringView(b.english)) {
            return l10n.text(b.key);
        }
    }
    // The longest lead wins: "Last auto-backup error: " before "Last auto-backup: ".
    const ScreenTextBinding* best = nullptr;
    qsizetype bestLength = 0;
    for (const auto& b : bindings) {
        if (b.prefix == nullptr) {
            continue;
        }
        const QStringView prefix(b.prefix);
        if (englishLabel.startsWith(prefix) && prefix.size() > bestLength) {
            best = &b;
            bestLength = prefix.size();
        }
    }
    if (best == nullptr) {
        return englishLabel;
    }
    const auto rest = englishLabel.mid(bestLength);
    if (AppLocalizations::isIntegerParameter(best->key, 0)) {
        bool ok = false;
        const auto count = rest.trimmed().toLongLong(&ok);
        return l10n.text(best->key, {QString::number(ok ? count : 0)});
    }
    return l10n.text(best->key, {rest});
}

} // namespace quorvell::l10n
