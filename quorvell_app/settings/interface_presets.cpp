#include "settings/interface_presets.h"

namespace quorvell {

QString toText(ChatWallpaperAnimMode mode)
{
    switch (mode) {
    case ChatWallpaperAnimMode::continuous:
        return QStringLiteral("continuous");
    case ChatWallpaperAnimMode::onEnter:
        return QStringLiteral("onEnter");
    case ChatWallpaperAnimMode::tap:
        return QStringLiteral("tap");
    case ChatWallpaperAnimMode::off:
        return QStringLiteral("off");
    }
    return QStringLiteral("onEnter");
}

ChatWallpaperAnimMode parseChatWallpaperAnimMode(const QString& text)
{
    const QString t = text.trimmed();
    for (auto mode : {ChatWallpaperAnimMode::continuous, ChatWallpaperAnimMode::onEnter, ChatWallpaperAnimMode::tap,
             ChatWallpaperAnimMode::off}) {
        if (t == toText(mode)) {
            return mode;
        }
    }
    return ChatWallpaperAnimMode::onEnter;
}

QString themeStandardChatWallpaperId()
{
    return QStringLiteral("anim:ocean");
}

QString normalizeChatWallpaperId(const QString& id)
{
    const QString t = id.trimmed();
    if (t.isEmpty()) {
        return QStringLiteral("default");
    }
    static const QHash<QString, QString> renamedAnim = {
        {QStringLiteral("neon_dusk"), QStringLiteral("sunset")},
        {QStringLiteral("cold_steel"), QStringLiteral("ocean")},
        {QStringLiteral("tempered_metal"), QStringLiteral("sand")},
        {QStringLiteral("aurora"), QStringLiteral("mint")},
        {QStringLiteral("midnight"), QStringLiteral("lavender")},
    };
    const QString anim = QStringLiteral("anim:");
    if (t.startsWith(anim)) {
        const auto it = renamedAnim.constFind(t.mid(anim.size()));
        if (it != renamedAnim.constEnd()) {
            return anim + *it;
        }
    }
    if (t == u"mist" || t == u"aurora" || t == u"sunset") {
        return QStringLiteral("default");
    }
    return t;
}

bool isValidNicknameStylePresetId(const QString& id)
{
    static const QStringList ids
        = {QStringLiteral("accent"), QStringLiteral("amber"), QStringLiteral("violet"), QStringLiteral("ice")};
    return ids.contains(id);
}

bool isValidIndicatorColorPresetId(const QString& id)
{
    static const QStringList ids = {QStringLiteral("theme"), QStringLiteral("indigo"), QStringLiteral("violet"),
        QStringLiteral("pink"), QStringLiteral("rose"), QStringLiteral("amber"), QStringLiteral("emerald"),
        QStringLiteral("blue"), QStringLiteral("cyan"), QStringLiteral("orange")};
    return ids.contains(id);
}

bool InterfacePresetCatalog::isValidAppThemePresetId(const QString& id) const
{
    return themePresetIds.contains(id);
}

QString InterfacePresetCatalog::normalizeChatBubbleStylePresetId(const QString& id) const
{
    const QString t = id.trimmed();
    if (t.isEmpty()) {
        return QStringLiteral("aurora_borealis");
    }
    return legacyBubbleStyleIds.value(t, t);
}

bool InterfacePresetCatalog::isValidChatBubbleStylePresetId(const QString& id) const
{
    return bubbleStylePresetIds.contains(id);
}

bool InterfacePresetCatalog::isValidChatWallpaperId(const QString& id) const
{
    const QString n = normalizeChatWallpaperId(id);
    if (n == u"global" || n == u"default" || n == u"midnight") {
        return true;
    }
    return isCatalogWallpaperId && isCatalogWallpaperId(n);
}

const InterfacePresetCatalog& InterfacePresetCatalog::builtin()
{
    static const InterfacePresetCatalog catalog = [] {
        InterfacePresetCatalog c;
        c.themePresetIds = {QStringLiteral("ocean"), QStringLiteral("graphite"), QStringLiteral("amethyst"),
            QStringLiteral("sunset"), QStringLiteral("aurora"), QStringLiteral("rosewood"),
            QStringLiteral("toplenoe_moloko"), QStringLiteral("noch_na_marse")};
        c.bubbleStylePresetIds = c.themePresetIds;
        c.bubbleStylePresetIds << QStringLiteral("nebula") << QStringLiteral("aurora_borealis");
        c.isCatalogWallpaperId = [](const QString& id) {
            static const QStringList animated = {QStringLiteral("anim:ocean"), QStringLiteral("anim:sunset"),
                QStringLiteral("anim:sand"), QStringLiteral("anim:mint"), QStringLiteral("anim:lavender")};
            return animated.contains(id);
        };
        return c;
    }();
    return catalog;
}

} // namespace quorvell
