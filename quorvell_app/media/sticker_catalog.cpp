#include "media/sticker_catalog.h"

#include "core/runtime_context.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <set>

namespace quorvell {

namespace {

struct StickerRowDef {
    const char* id;
    const char16_t* emoji;
    const char* label;
    const char16_t* keywords; // "|"-separated
    const char* file; // image file name; nullptr: the sticker id + ".png"
};

struct PackDef {
    const char* id;
    const char* title;
    std::vector<StickerRowDef> stickers;
};

// Built-in packs. Emoji, labels and keywords not fixed elsewhere are ours.
const std::vector<PackDef>& builtInPackDefs()
{
    static const std::vector<PackDef> kPacks{
        {"cookie_pack", "Cookie",
            {{"cookie_hearts", u"🥰", "Hearts", u"love|hearts|cookie|мило|любовь", nullptr},
                {"cookie_eyes", u"😍", "Eyes", u"eyes|cookie|глаза", nullptr},
                {"cookie_scared", u"😱", "Scared", u"scared|cookie|страшно", nullptr},
                {"cookie_angry", u"😠", "Angry", u"angry|cookie|злость", nullptr},
                {"cookie_devil", u"😈", "Devil", u"devil|cookie|чертик", nullptr}}},
        {"hearts_pack", "Love",
            {{"heart_primary", u"❤️", "Heart", u"heart|love|сердце|любовь", "037-heart.png"},
                {"heart_soft", u"🩷", "Soft heart", u"heart|soft|сердце", nullptr},
                {"heart_bright", u"💖", "Bright heart", u"heart|sparkle|сердце", nullptr},
                {"heart_ribbon", u"💝", "Heart ribbon", u"heart|gift|подарок", nullptr},
                {"heart_duo", u"💕", "Two hearts", u"hearts|love|любовь", nullptr},
                {"heart_flare", u"💗", "Growing heart", u"heart|love|сердце", nullptr},
                {"heart_locked", u"🔐", "Locked heart", u"heart|lock|замок", nullptr},
                {"heart_secret", u"🤫", "Secret heart", u"heart|secret|секрет", nullptr}}},
        {"party_pack", "Party",
            {{"party_confetti", u"🎉", "Confetti", u"party|confetti|праздник", nullptr},
                {"party_balloons", u"🎈", "Balloons", u"party|balloon|шарики", nullptr},
                {"party_firework", u"🎆", "Firework", u"party|firework|салют", nullptr},
                {"party_discoball", u"🪩", "Disco", u"party|disco|дискотека", nullptr},
                {"party_star", u"⭐", "Star", u"party|star|звезда", nullptr},
                {"party_confetti_bright", u"🎊", "Confetti ball", u"party|confetti|праздник", nullptr}}},
        {"space_pack", "Space",
            {{"space_astronaut", u"🧑‍🚀", "Astronaut", u"space|astronaut|космонавт", nullptr},
                {"space_blackhole", u"🕳️", "Black hole", u"space|hole|дыра", nullptr},
                {"space_meteorite", u"☄️", "Meteorite", u"space|comet|комета", nullptr},
                {"space_earth", u"🌍", "Earth", u"space|earth|земля", nullptr},
                {"space_planet", u"🪐", "Planet", u"space|planet|планета", nullptr},
                {"space_sun", u"☀️", "Sun", u"space|sun|солнце", "146-sun.png"}}},
        {"wins_pack", "Wins",
            {{"wins_trophy", u"🏆", "Trophy", u"win|trophy|кубок", nullptr},
                {"wins_ribbon", u"🥇", "Ribbon", u"first place|winner|лента|первое место",
                    "028-1st-place-ribbon.png"},
                {"wins_medal", u"🏅", "Medal", u"win|medal|медаль", nullptr},
                {"wins_cup_one", u"🥇", "Gold", u"win|gold|золото", nullptr},
                {"wins_cup_two", u"🥈", "Silver", u"win|silver|серебро", nullptr},
                {"wins_gold_medal", u"🎖️", "Gold medal", u"win|medal|медаль", nullptr},
                {"wins_champion_cup", u"🏆", "Champion", u"win|champion|чемпион", nullptr},
                {"wins_grand_trophy", u"👑", "Grand trophy", u"win|crown|корона", nullptr}}},
        {"mood_pack", "Mood",
            {{"mood_smile", u"😊", "Smile", u"smile|happy|улыбка", nullptr},
                {"mood_passion", u"🔥", "Passion", u"fire|passion|страсть", nullptr},
                {"mood_couple", u"💑", "Couple", u"couple|love|пара", nullptr},
                {"mood_peace", u"☮️", "Peace", u"peace|мир", nullptr},
                {"mood_devil", u"😈", "Devil", u"devil|чертик", nullptr},
                {"mood_parade", u"🎭", "Parade", u"mask|theatre|маски", nullptr},
                {"mood_love", u"🥰", "Love", u"love|любовь", nullptr},
                {"mood_lily", u"🌸", "Lily", u"flower|lily|цветок", nullptr}}},
        {"speed_pack", "Speed",
            {{"speed_rocket", u"🚀", "Rocket", u"rocket|speed|ракета", nullptr},
                {"speed_launch", u"🛫", "Launch", u"launch|start|старт", nullptr},
                {"speed_turbo", u"💨", "Turbo", u"fast|turbo|быстро", nullptr},
                {"speed_racing", u"🏎️", "Racing", u"race|car|гонка", nullptr},
                {"speed_shift", u"⚙️", "Shift", u"gear|shift|передача", nullptr},
                {"speed_tire", u"🛞", "Tire", u"tire|wheel|колесо", nullptr},
                {"speed_ecocar", u"🚗", "Eco car", u"car|eco|машина", nullptr},
                {"speed_battery", u"🔋", "Battery", u"battery|charge|батарея", nullptr}}},
        {"nature_pack", "Nature",
            {{"nature_tree", u"🌳", "Tree", u"tree|nature|дерево", nullptr},
                {"nature_forest", u"🌲", "Forest", u"forest|лес", nullptr},
                {"nature_earth", u"🌎", "Earth", u"earth|planet|земля", nullptr},
                {"nature_sun", u"☀️", "Sun", u"sun|солнце", "146-sun.png"},
                {"nature_flower", u"🌼", "Flower", u"flower|цветок", nullptr},
                {"nature_tulip", u"🌷", "Tulip", u"tulip|тюльпан", nullptr},
                {"nature_cherry", u"🌸", "Cherry", u"cherry|blossom|сакура", nullptr},
                {"nature_umbrella", u"☂️", "Umbrella", u"rain|umbrella|зонт", nullptr}}},
        {"secret_pack", "Secret",
            {{"secret_fingerprint", u"🫆", "Fingerprint", u"fingerprint|отпечаток", nullptr},
                {"secret_locked", u"🔒", "Locked", u"lock|замок", nullptr},
                {"secret_key", u"🔑", "Key", u"key|ключ", nullptr},
                {"secret_password", u"🔏", "Password", u"password|пароль", nullptr},
                {"secret_shield", u"🛡️", "Shield", u"shield|защита", nullptr},
                {"secret_hidden", u"🙈", "Hidden", u"hidden|скрыто", nullptr},
                {"secret_cctv", u"📹", "Camera", u"camera|камера", nullptr},
                {"secret_spyware", u"🕵️", "Spy", u"spy|шпион", nullptr}}},
        {"travel_pack", "Travel",
            {{"travel_plane", u"✈️", "Plane", u"plane|travel|самолет", nullptr},
                {"travel_maps", u"🗺️", "Map", u"map|карта", nullptr},
                {"travel_transport", u"🚆", "Train", u"train|поезд", nullptr},
                {"travel_van", u"🚐", "Van", u"van|trip|поездка", nullptr},
                {"travel_home", u"🏠", "Home", u"home|дом", nullptr},
                {"travel_location", u"📍", "Location", u"pin|place|место", nullptr},
                {"travel_smarthouse", u"🏡", "House", u"house|дом", nullptr},
                {"travel_tracker", u"🧭", "Compass", u"compass|компас", nullptr}}},
        {"art_pack", "Art",
            {{"art_brush", u"🖌️", "Brush", u"brush|art|кисть", nullptr},
                {"art_creative", u"🎨", "Palette", u"art|palette|палитра", nullptr},
                {"art_day", u"🌞", "Day", u"day|sun|день", nullptr}, {"art_idea", u"💡", "Idea", u"idea|идея", nullptr},
                {"art_bright_idea", u"✨", "Bright idea", u"idea|sparkle|идея", nullptr},
                {"art_shape", u"🔷", "Shape", u"shape|форма", nullptr},
                {"art_mosaic", u"🧩", "Mosaic", u"puzzle|мозаика", nullptr},
                {"art_pattern", u"🌀", "Pattern", u"pattern|узор", nullptr}}},
        {"magic_pack", "Magic",
            {{"magic_ball", u"🔮", "Crystal ball", u"magic|ball|шар", nullptr},
                {"magic_book", u"📖", "Spell book", u"book|книга", nullptr},
                {"magic_shaman", u"🧙", "Wizard", u"wizard|маг", nullptr},
                {"magic_viking", u"🪓", "Viking", u"viking|викинг", nullptr},
                {"magic_fire", u"🔥", "Fire", u"fire|огонь", nullptr},
                {"magic_mars", u"♂️", "Mars", u"mars|марс", nullptr},
                {"magic_sagittarius", u"♐", "Sagittarius", u"sagittarius|стрелец", nullptr},
                {"magic_hexagram", u"🔯", "Hexagram", u"star|звезда", nullptr}}},
    };
    return kPacks;
}

struct DesignerDef {
    const char* folder;
    const char* id;
    const char* title;
    std::vector<StickerRowDef> stickers;
};

const std::vector<DesignerDef>& designerPackDefs()
{
    static const std::vector<DesignerDef> kPacks{
        {"kids", "quorvell_kids", "Kids",
            {{"k_wave", u"👋", "Hi", u"привет|hi|hello|wave|привіт", nullptr},
                {"k_giggle", u"😆", "Giggle", u"laugh|смех", nullptr},
                {"k_hug", u"🤗", "Hug", u"hug|обнимашки", nullptr}, {"k_cry", u"😢", "Cry", u"cry|плачу", nullptr},
                {"k_hmph", u"😤", "Hmph", u"hmph|обида", nullptr}, {"k_star", u"🌟", "Star", u"star|звезда", nullptr},
                {"k_curious", u"🧐", "Curious", u"curious|интересно", nullptr},
                {"k_cool", u"😎", "Cool", u"cool|круто", nullptr}, {"k_sleep", u"😴", "Sleep", u"sleep|сон", nullptr},
                {"k_balloon", u"🎈", "Balloon", u"balloon|шарик", nullptr},
                {"k_love", u"💞", "Love", u"love|любовь", nullptr},
                {"k_party", u"🥳", "Party", u"party|праздник", nullptr}}},
        {"premium_safe", "quorvell_premium_safe", "Secret Safe",
            {{"diamond", u"💎", "Diamond", u"бриллиант|diamond|gem|алмаз|бриллиант|діамант", nullptr},
                {"crown", u"👑", "Crown", u"crown|корона", nullptr},
                {"rocket", u"🚀", "Rocket", u"rocket|ракета", nullptr},
                {"money", u"💰", "Money", u"money|деньги", nullptr},
                {"heal", u"❤️‍🩹", "Heal", u"heal|лечение", nullptr},
                {"zap", u"⚡", "Zap", u"zap|молния", nullptr}, {"trophy", u"🏆", "Trophy", u"trophy|кубок", nullptr},
                {"gift", u"🎁", "Gift", u"gift|подарок", nullptr}, {"key", u"🔑", "Key", u"key|ключ", nullptr},
                {"idea", u"💡", "Idea", u"idea|идея", nullptr}, {"hourglass", u"⏳", "Hourglass", u"time|время", nullptr},
                {"vanish", u"💨", "Vanish", u"vanish|исчезнуть", nullptr}, {"safe", u"🔐", "Safe", u"safe|сейф", nullptr},
                {"alarm", u"🚨", "Alarm", u"alarm|тревога", nullptr},
                {"coffee", u"☕", "Coffee", u"coffee|кофе", nullptr}, {"moon", u"🌙", "Moon", u"moon|луна", nullptr},
                {"search", u"🔍", "Search", u"search|поиск", nullptr},
                {"popper", u"🎉", "Popper", u"party|праздник", nullptr},
                {"rain", u"🌧️", "Rain", u"rain|дождь", nullptr},
                {"sun", u"☀️", "Sun", u"sun|солнце", nullptr}}},
        {"premium_pixel", "quorvell_premium_pixel", "Pixel",
            {{"heart", u"❤️", "Heart", u"heart|сердце", nullptr},
                {"coin", u"🪙", "Coin", u"coin|монета", nullptr},
                {"potion", u"🧪", "Potion", u"potion|зелье", nullptr},
                {"chest", u"🧰", "Chest", u"chest|сундук", nullptr},
                {"slime", u"🟢", "Slime", u"slime|слизь", nullptr},
                {"ghost", u"👻", "Ghost", u"ghost|призрак", nullptr}, {"fire", u"🔥", "Fire", u"fire|огонь", nullptr},
                {"cat", u"🐱", "Cat", u"cat|кот", nullptr}, {"ufo", u"🛸", "UFO", u"ufo|нло", nullptr},
                {"lvlup", u"🆙", "Level up", u"level|уровень", nullptr}, {"bomb", u"💣", "Bomb", u"bomb|бомба", nullptr},
                {"star", u"⭐", "Star", u"star|звезда", nullptr}}},
    };
    return kPacks;
}

QStringList keywordList(const char16_t* joined)
{
    return QString::fromUtf16(joined).split(QLatin1Char('|'));
}

QuorvellStickerPack bundledPack(
    QString id, QString title, QString icon, std::vector<QuorvellStickerDescriptor> stickers, QString iconEmoji)
{
    QuorvellStickerPack p;
    p.id = std::move(id);
    p.title = std::move(title);
    p.iconStickerId = std::move(icon);
    p.stickers = std::move(stickers);
    p.installed = true;
    p.origin = QuorvellStickerPackOrigin::bundled;
    p.iconEmojiHint = std::move(iconEmoji);
    return p;
}

std::vector<QuorvellStickerPack> dedupePacks(const std::vector<const QuorvellStickerPack*>& packs)
{
    std::set<QString> seen;
    std::vector<QuorvellStickerPack> out;
    for (const auto* p : packs) {
        if (seen.insert(p->key()).second) {
            out.push_back(*p);
        }
    }
    return out;
}

} // namespace

QString toWire(QuorvellStickerFormat format)
{
    switch (format) {
    case QuorvellStickerFormat::lottie:
        return QStringLiteral("lottie");
    case QuorvellStickerFormat::webp:
        return QStringLiteral("webp");
    default:
        return QStringLiteral("png");
    }
}

QuorvellStickerFormat stickerFormatFromWire(const QString& word)
{
    const QString w = word.trimmed().toLower();
    if (w == QStringLiteral("lottie")) {
        return QuorvellStickerFormat::lottie;
    }
    if (w == QStringLiteral("webp")) {
        return QuorvellStickerFormat::webp;
    }
    return QuorvellStickerFormat::png;
}

QString QuorvellStickerDescriptor::lookupKey() const
{
    return packId + QLatin1Char('@') + QString::number(packVersion) + QStringLiteral("::") + stickerId;
}

QuorvellStickerDescriptor QuorvellStickerDescriptor::placeholder(QString packId, int64_t packVersion, QString stickerId,
    QString emojiHint, QString label, bool animated, QuorvellStickerFormat format, QStringList keywords)
{
    return {std::move(packId), packVersion, std::move(stickerId), QString(), format, animated, std::move(emojiHint),
        std::move(label), std::move(keywords), QuorvellStickerAssetSource::missing, std::nullopt, std::nullopt,
        std::nullopt};
}

QuorvellStickerDescriptor QuorvellStickerDescriptor::localFile(QString packId, int64_t packVersion, QString stickerId,
    QString path, QuorvellStickerFormat format, bool animated, QString emojiHint, QString label, QStringList keywords,
    std::optional<int64_t> width, std::optional<int64_t> height, std::optional<int64_t> sizeBytes)
{
    return {std::move(packId), packVersion, std::move(stickerId), std::move(path), format, animated,
        std::move(emojiHint), std::move(label), std::move(keywords), QuorvellStickerAssetSource::file, sizeBytes, width,
        height};
}

QuorvellStickerCatalog::QuorvellStickerCatalog()
{
    auto bundled = std::make_shared<std::vector<QuorvellStickerPack>>();
    for (const auto& def : builtInPackDefs()) {
        std::vector<QuorvellStickerDescriptor> stickers;
        const bool lottie = QLatin1String(def.id) == QLatin1String("cookie_pack");
        for (const auto& row : def.stickers) {
            QuorvellStickerDescriptor d;
            d.packId = QString::fromLatin1(def.id);
            d.stickerId = QString::fromLatin1(row.id);
            d.format = lottie ? QuorvellStickerFormat::lottie : QuorvellStickerFormat::png;
            d.animated = lottie;
            d.path = lottie ? QStringLiteral("assets/app_ui/icons/reactions/") + d.stickerId + QStringLiteral(".json")
                            : QStringLiteral("assets/app_ui/icons/png/")
                    + (row.file ? QString::fromLatin1(row.file) : d.stickerId + QStringLiteral(".png"));
            d.emojiHint = QString::fromUtf16(row.emoji);
            d.label = QString::fromLatin1(row.label);
            d.keywords = keywordList(row.keywords);
            d.source = QuorvellStickerAssetSource::bundledAsset;
            stickers.push_back(d);
        }
        bundled->push_back(bundledPack(QString::fromLatin1(def.id), QString::fromLatin1(def.title),
            QString::fromLatin1(def.stickers.front().id), std::move(stickers), QString()));
    }
    _bundled = bundled;
    for (const auto& def : designerPackDefs()) {
        std::vector<QuorvellStickerDescriptor> stickers;
        for (const auto& row : def.stickers) {
            QuorvellStickerDescriptor d;
            d.packId = QString::fromLatin1(def.id);
            d.stickerId = QString::fromLatin1(row.id);
            d.path = QStringLiteral("assets/stickers/") + QString::fromLatin1(def.folder) + QLatin1Char('/')
                + d.stickerId + QStringLiteral(".tgs");
            d.format = QuorvellStickerFormat::lottie;
            d.animated = true;
            d.emojiHint = QString::fromUtf16(row.emoji);
            d.label = QString::fromLatin1(row.label);
            d.keywords = keywordList(row.keywords);
            d.source = QuorvellStickerAssetSource::bundledAsset;
            stickers.push_back(d);
        }
        _designer.push_back(bundledPack(QString::fromLatin1(def.id), QString::fromLatin1(def.title),
            QString::fromLatin1(def.stickers.front().id), std::move(stickers),
            QString::fromUtf16(def.stickers.front().emoji)));
    }
    _rebuild();
}

QuorvellStickerCatalog& QuorvellStickerCatalog::of(RuntimeContext& ctx)
{
    return ctx.slot<QuorvellStickerCatalog>();
}

void QuorvellStickerCatalog::_rebuild()
{
    std::vector<const QuorvellStickerPack*> sorted;
    for (const auto& p : _remote) {
        sorted.push_back(&p);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const QuorvellStickerPack* a, const QuorvellStickerPack* b) {
        const int64_t ra = a->featuredRank.value_or(1'048'576);
        const int64_t rb = b->featuredRank.value_or(1'048'576);
        if (ra != rb) {
            return ra < rb;
        }
        if (a->installed != b->installed) {
            return a->installed;
        }
        return a->title.toLower() < b->title.toLower();
    });
    const QuorvellStickerPack& kids = _designer[0];
    std::vector<const QuorvellStickerPack*> lookup;
    for (const auto& p : *_bundled) {
        lookup.push_back(&p);
    }
    lookup.push_back(&_designer[1]);
    lookup.push_back(&_designer[2]);
    lookup.push_back(&kids);
    lookup.insert(lookup.end(), sorted.begin(), sorted.end());
    std::vector<const QuorvellStickerPack*> installed{&kids};
    for (const auto* p : sorted) {
        if (p->id.startsWith(QStringLiteral("user:"))) {
            installed.push_back(p);
        }
    }
    _lookup = std::make_shared<const std::vector<QuorvellStickerPack>>(dedupePacks(lookup));
    _installed = std::make_shared<const std::vector<QuorvellStickerPack>>(dedupePacks(installed));
    _picker = _installed;
    auto byKey = std::make_shared<std::unordered_map<QString, QuorvellStickerDescriptor>>();
    for (const auto& p : *_lookup) {
        for (const auto& s : p.stickers) {
            (*byKey)[s.lookupKey()] = s;
        }
    }
    _byKey = byKey;
    auto searchable = std::make_shared<std::vector<QuorvellStickerDescriptor>>();
    for (const auto& p : *_installed) {
        for (const auto& s : p.stickers) {
            if (s.renderable()) {
                searchable->push_back(s);
            }
        }
    }
    _searchable = searchable;
}

std::optional<QuorvellStickerDescriptor> QuorvellStickerCatalog::findSticker(
    const QString& packId, int64_t packVersion, const QString& stickerId) const
{
    const QString key = packId + QLatin1Char('@') + QString::number(packVersion) + QStringLiteral("::") + stickerId;
    if (auto it = _byKey->find(key); it != _byKey->end()) {
        return it->second;
    }
    for (const auto& p : *_lookup) {
        for (const auto& s : p.stickers) {
            if (s.packId == packId && s.stickerId == stickerId) {
                return s;
            }
        }
    }
    return std::nullopt;
}

QuorvellStickerDescriptor QuorvellStickerCatalog::resolveEvent(const StickerEventV1& event) const
{
    if (auto found = findSticker(event.packId, event.packVersion, event.stickerId)) {
        return *found;
    }
    return QuorvellStickerDescriptor::placeholder(event.packId, event.packVersion, event.stickerId, event.emojiHint,
        event.label, event.animated, stickerFormatFromWire(event.format));
}

void QuorvellStickerCatalog::applyRemoteCatalog(std::vector<QuorvellStickerPack> packs)
{
    _remote = std::move(packs);
    _rebuild();
}

void QuorvellStickerCatalog::clearRemoteCatalog()
{
    _remote.clear();
    _rebuild();
}

std::optional<QuorvellStickerPack> QuorvellStickerCatalog::pickerPackById(const QString& id) const
{
    const QString wanted = id.trimmed();
    if (wanted.isEmpty()) {
        return std::nullopt;
    }
    for (const auto& p : *_picker) {
        if (p.id == wanted) {
            return p;
        }
    }
    return std::nullopt;
}

std::vector<QuorvellStickerPack> QuorvellStickerCatalog::premiumPickerPacks() const
{
    return {_designer[1], _designer[2]};
}

std::vector<QuorvellStickerDescriptor> QuorvellStickerCatalog::search(const QString& query) const
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty()) {
        return *_searchable;
    }
    std::vector<QuorvellStickerDescriptor> out;
    for (const auto& s : *_searchable) {
        const bool keyword = std::any_of(
            s.keywords.begin(), s.keywords.end(), [&q](const QString& k) { return k.toLower().contains(q); });
        if (s.emojiHint.contains(q) || s.label.toLower().contains(q) || keyword) {
            out.push_back(s);
        }
    }
    return out;
}

QString QuorvellStickerCatalog::previewLabel(
    const QString& emojiHint, bool russian, const QString& label, const std::optional<QString>& baseLabel)
{
    QString base = baseLabel.value_or(QString()).trimmed();
    if (base.isEmpty()) {
        base = russian ? QStringLiteral("Стикер") : QStringLiteral("Sticker");
    }
    if (!emojiHint.trimmed().isEmpty()) {
        return base + QLatin1Char(' ') + emojiHint.trimmed();
    }
    if (!label.trimmed().isEmpty()) {
        return base + QStringLiteral(" · ") + label.trimmed();
    }
    return base;
}

std::optional<int> QuorvellStickerCatalog::stickerPackFrameRate(const QString& packId)
{
    if (packId == QStringLiteral("quorvell_premium_pixel")) {
        return 12;
    }
    return std::nullopt;
}

bool QuorvellStickerCatalog::isDesignerStickerPackId(const QString& packId)
{
    return packId == QStringLiteral("quorvell_kids") || packId == QStringLiteral("quorvell_premium_safe")
        || packId == QStringLiteral("quorvell_premium_pixel");
}

QImage placeholderStickerImage(const QuorvellStickerDescriptor& sticker, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const uint hash = qHash(sticker.packId + sticker.stickerId);
    const QColor tile = QColor::fromHsv(static_cast<int>(hash % 360), 70, 245);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    const qreal inset = size * 0.06;
    shape.addRoundedRect(QRectF(inset, inset, size - 2 * inset, size - 2 * inset), size * 0.22, size * 0.22);
    p.fillPath(shape, tile);
    p.setPen(QPen(tile.darker(130), std::max(1.0, size * 0.02)));
    p.drawPath(shape);
    QFont font;
    font.setPixelSize(std::max(1, static_cast<int>(size * 0.5)));
    p.setFont(font);
    p.setPen(tile.darker(220));
    const QString glyph = sticker.emojiHint.isEmpty() ? sticker.label.left(1).toUpper() : sticker.emojiHint;
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, glyph);
    p.end();
    return image;
}

} // namespace quorvell
