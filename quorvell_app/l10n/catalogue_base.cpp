#include "l10n/catalogue_base.h"

#include "l10n/catalogue_data_p.h"
#include "l10n/plural_rules.h"

#include <algorithm>

namespace quorvell::l10n {

namespace {

int index(CatalogueLanguage language)
{
    return static_cast<int>(language);
}

QString literal(const CatalogueData& data, std::uint32_t literalIndex, bool copy)
{
    const auto offset = data.literals[2 * literalIndex];
    const auto length = data.literals[2 * literalIndex + 1];
    const auto* chars = reinterpret_cast<const QChar*>(data.pool + offset);
    return copy ? QString(chars, length) : QString::fromRawData(chars, length);
}

QString applyRules(QString text, const ReplaceRuleSet& rules)
{
    for (std::uint32_t i = 0; i < rules.count; ++i) {
        const auto from = QString::fromUtf16(rules.rules[i].from);
        if (!from.isEmpty()) {
            text.replace(from, QString::fromUtf16(rules.rules[i].to));
        }
    }
    return text;
}

} // namespace

DisplayPlatform hostDisplayPlatform()
{
#if defined(Q_OS_MACOS)
    return DisplayPlatform::macos;
#else
    return DisplayPlatform::linuxDesktop;
#endif
}

QString localeNameOf(CatalogueLanguage language)
{
    switch (language) {
    case CatalogueLanguage::de:
        return QStringLiteral("de");
    case CatalogueLanguage::en:
        return QStringLiteral("en");
    case CatalogueLanguage::es:
        return QStringLiteral("es");
    case CatalogueLanguage::fr:
        return QStringLiteral("fr");
    case CatalogueLanguage::pt:
        return QStringLiteral("pt");
    case CatalogueLanguage::ptBr:
        return QStringLiteral("pt_BR");
    case CatalogueLanguage::ru:
        return QStringLiteral("ru");
    case CatalogueLanguage::uk:
        return QStringLiteral("uk");
    }
    return QStringLiteral("en");
}

const QStringList& catalogueLanguageCodes()
{
    static const QStringList kCodes = [] {
        QStringList codes;
        for (CatalogueLanguage language : kCatalogueLanguages) {
            const QString code = localeNameOf(language).section(QLatin1Char('_'), 0, 0);
            if (!codes.contains(code)) {
                codes << code;
            }
        }
        return codes;
    }();
    return kCodes;
}

CatalogueBase::CatalogueBase(CatalogueLanguage language, DisplayPlatform platform)
    : _localeName(localeNameOf(language))
    , _language(language)
    , _platform(platform)
{
}

std::uint32_t CatalogueBase::_message(std::uint32_t slot) const
{
    const auto& data = catalogueData();
    if (_platform == DisplayPlatform::linuxDesktop) {
        const auto& overrides = data.linuxOverrides[index(_language)];
        const auto* begin = overrides.pairs;
        const auto* end = overrides.pairs + 2 * overrides.count;
        for (const auto* p = begin; p < end; p += 2) {
            if (p[0] == slot) {
                return p[1];
            }
        }
    }
    return data.slots[index(_language)][slot];
}

QString CatalogueBase::_render(
    std::uint32_t message, std::initializer_list<QString> args, const QStringList* names) const
{
    const auto& data = catalogueData();
    if (message == kNoMessage) {
        return {};
    }
    const auto first = data.messages[2 * message];
    const auto count = data.messages[2 * message + 1];
    const bool variant = _platform == DisplayPlatform::linuxDesktop && data.platformMarks[message] != 0;
    const auto& rules = data.linuxRules[index(_language)];

    // A constant text is handed out as the stored characters themselves.
    if (count == 1 && (data.segments[first] & kParamSegment) == 0 && !variant) {
        return literal(data, data.segments[first], false);
    }
    QString out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto segment = data.segments[first + i];
        if ((segment & kParamSegment) == 0) {
            auto piece = literal(data, segment, false);
            // Only the stored words are rewritten, never a parameter's value.
            out += variant ? applyRules(piece, rules) : piece;
            continue;
        }
        const auto position = segment & ~kParamSegment;
        if (names != nullptr) {
            out += QLatin1Char('{') + names->value(static_cast<qsizetype>(position)) + QLatin1Char('}');
        } else if (position < args.size()) {
            out += *(args.begin() + position);
        }
    }
    return out;
}

QString CatalogueBase::_text(std::uint32_t slot) const
{
    return _render(_message(slot), {}, nullptr);
}

QString CatalogueBase::_format(std::uint32_t slot, std::initializer_list<QString> args) const
{
    return _render(_message(slot), args, nullptr);
}

QString CatalogueBase::_plural(std::uint32_t slot, qint64 count, std::initializer_list<QString> args) const
{
    const auto& slots = catalogueData().slots[index(_language)];
    const bool hasFew = slots[slot + 1] != kNoMessage;
    const bool hasMany = slots[slot + 2] != kNoMessage;
    const auto form = pluralFormFor(_language, count, hasFew, hasMany);
    return _render(_message(slot + static_cast<std::uint32_t>(form)), args, nullptr);
}

QString CatalogueBase::_template(std::uint32_t slot, const QStringList& names) const
{
    return _render(_message(slot), {}, &names);
}

UnsupportedLocaleError::UnsupportedLocaleError(const LocaleCodes& locale)
    : std::runtime_error([&] {
        QString name = locale.language;
        if (!locale.script.isEmpty()) {
            name += QLatin1Char('_') + locale.script;
        }
        if (!locale.country.isEmpty()) {
            name += QLatin1Char('_') + locale.country;
        }
        return QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                              "This is likely an issue with the localizations generation tool. "
                              "Please report it with a reproducible sample application and the "
                              "generator configuration that was used.")
            .arg(name)
            .toStdString();
    }())
{
    _localeText = locale.language;
    if (!locale.script.isEmpty()) {
        _localeText += QLatin1Char('_') + locale.script;
    }
    if (!locale.country.isEmpty()) {
        _localeText += QLatin1Char('_') + locale.country;
    }
}

} // namespace quorvell::l10n
