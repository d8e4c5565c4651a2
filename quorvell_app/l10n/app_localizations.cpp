#include "l10n/app_localizations.h"

#include "l10n/catalogue_data_p.h"
#include "l10n/l10n_key.h"

namespace quorvell {

using l10n::CatalogueLanguage;
using l10n::DisplayPlatform;

namespace {

std::uint32_t memberIndex(L10nKey key)
{
    return static_cast<std::uint32_t>(key);
}

} // namespace

AppLocalizationsDe::AppLocalizationsDe(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::de, platform)
{
}
AppLocalizationsEn::AppLocalizationsEn(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::en, platform)
{
}
AppLocalizationsEs::AppLocalizationsEs(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::es, platform)
{
}
AppLocalizationsFr::AppLocalizationsFr(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::fr, platform)
{
}
AppLocalizationsPt::AppLocalizationsPt(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::pt, platform)
{
}
AppLocalizationsPtBr::AppLocalizationsPtBr(DisplayPlatform platform)
    : AppLocalizationsPt(CatalogueLanguage::ptBr, platform)
{
}
AppLocalizationsRu::AppLocalizationsRu(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::ru, platform)
{
}
AppLocalizationsUk::AppLocalizationsUk(DisplayPlatform platform)
    : AppLocalizations(CatalogueLanguage::uk, platform)
{
}

QString AppLocalizations::text(L10nKey key, std::initializer_list<QString> args) const
{
    const auto& data = l10n::catalogueData();
    const auto slot = data.memberSlots[memberIndex(key)];
    return _format(data.memberPlural[memberIndex(key)] != 0 ? slot + 3 : slot, args);
}

QString AppLocalizations::plural(L10nKey key, qint64 count, std::initializer_list<QString> args) const
{
    const auto& data = l10n::catalogueData();
    const auto slot = data.memberSlots[memberIndex(key)];
    if (data.memberPlural[memberIndex(key)] == 0) {
        return _format(slot, args);
    }
    return _plural(slot, count, args);
}

QString AppLocalizations::textTemplate(L10nKey key) const
{
    const auto& data = l10n::catalogueData();
    const auto slot = data.memberSlots[memberIndex(key)];
    return _template(data.memberPlural[memberIndex(key)] != 0 ? slot + 3 : slot, parameterNames(key));
}

QString AppLocalizations::keyName(L10nKey key)
{
    return QString::fromUtf16(l10n::catalogueData().keyNames[memberIndex(key)]);
}

bool AppLocalizations::isPlural(L10nKey key)
{
    return l10n::catalogueData().memberPlural[memberIndex(key)] != 0;
}

QStringList AppLocalizations::parameterNames(L10nKey key)
{
    const auto names = QString::fromUtf16(l10n::catalogueData().paramNames[memberIndex(key)]);
    return names.isEmpty() ? QStringList{} : names.split(QLatin1Char(','));
}

bool AppLocalizations::isIntegerParameter(L10nKey key, int position)
{
    const char* kinds = l10n::catalogueData().paramKinds[memberIndex(key)];
    for (int i = 0; kinds[i] != '\0'; ++i) {
        if (i == position) {
            return kinds[i] == 'i';
        }
    }
    return false;
}

} // namespace quorvell
