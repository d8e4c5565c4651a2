#include "backup/social_recovery.h"

#include "backup/shamir_gf256.h"
#include "core/base64.h"
#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"
#include "security/security_errors.h"

#include <QRegularExpression>
#include <QUrl>

#include <map>

namespace quorvell {

namespace {

constexpr qsizetype kShareBytes = 33;
constexpr qsizetype kMinBlobBytes = 24 + 16;

// Texts: absent or null count as empty; another type is a type failure.
QString textMember(const Json& map, const char* key)
{
    const Json* v = json::member(map, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        throw SecurityTypeError(QStringLiteral("%1 is not a text").arg(QLatin1String(key)));
    }
    return toQString(v->get_ref<const std::string&>()).trimmed();
}

int64_t intMember(const Json& map, const char* key, int64_t fallback = 0)
{
    const Json* v = json::member(map, key);
    if (v == nullptr || v->is_null()) {
        return fallback;
    }
    const auto n = json::truncatedInt(*v);
    if (!n) {
        throw SecurityTypeError(QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
    }
    return *n;
}

// The check words. Changing this list breaks the comparison between
// devices of different versions: never reorder or replace an entry.
const std::vector<const char*> kWords = {
    "acorn",
    "actor",
    "agent",
    "alarm",
    "album",
    "alley",
    "amber",
    "angle",
    "ankle",
    "apple",
    "apron",
    "arena",
    "arrow",
    "atlas",
    "attic",
    "autumn",
    "avenue",
    "badge",
    "bagel",
    "baker",
    "bamboo",
    "banjo",
    "barrel",
    "basket",
    "beach",
    "beacon",
    "beaver",
    "bench",
    "berry",
    "bicycle",
    "blanket",
    "blossom",
    "border",
    "bottle",
    "bread",
    "breeze",
    "brick",
    "bridge",
    "bronze",
    "brush",
    "bubble",
    "bucket",
    "butter",
    "button",
    "cabin",
    "cactus",
    "camel",
    "candle",
    "canoe",
    "canvas",
    "carpet",
    "castle",
    "cedar",
    "cellar",
    "chalk",
    "cherry",
    "chess",
    "chimney",
    "circle",
    "clock",
    "cloud",
    "clover",
    "coast",
    "cobalt",
    "cocoa",
    "coffee",
    "comet",
    "copper",
    "coral",
    "cotton",
    "crayon",
    "cricket",
    "crown",
    "crystal",
    "cushion",
    "daisy",
    "dancer",
    "desert",
    "diamond",
    "dolphin",
    "donkey",
    "dragon",
    "drawer",
    "dream",
    "eagle",
    "earth",
    "easel",
    "eclipse",
    "elbow",
    "ember",
    "engine",
    "falcon",
    "feather",
    "fence",
    "fiddle",
    "field",
    "finch",
    "flame",
    "flute",
    "forest",
    "fossil",
    "fountain",
    "fox",
    "galaxy",
    "garden",
    "garlic",
    "ginger",
    "glacier",
    "globe",
    "goose",
    "grape",
    "gravel",
    "guitar",
    "hammer",
    "harbor",
    "harvest",
    "hazel",
    "helmet",
    "heron",
    "honey",
    "hornet",
    "horse",
    "igloo",
    "island",
    "ivory",
    "jacket",
    "jaguar",
    "jasmine",
    "jelly",
    "jewel",
    "jungle",
    "kettle",
    "kitten",
    "koala",
    "ladder",
    "lagoon",
    "lantern",
    "lemon",
    "leopard",
    "letter",
    "lilac",
    "lily",
    "linen",
    "lizard",
    "lobster",
    "locket",
    "lotus",
    "magnet",
    "mango",
    "maple",
    "marble",
    "meadow",
    "melon",
    "mirror",
    "mitten",
    "monkey",
    "moose",
    "mosaic",
    "mountain",
    "muffin",
    "napkin",
    "nectar",
    "needle",
    "noodle",
    "nutmeg",
    "oasis",
    "ocean",
    "olive",
    "onion",
    "orange",
    "orchid",
    "otter",
    "owl",
    "oyster",
    "paddle",
    "palace",
    "panda",
    "paper",
    "parrot",
    "pebble",
    "pelican",
    "pepper",
    "piano",
    "pickle",
    "pillow",
    "pine",
    "planet",
    "plum",
    "pocket",
    "poppy",
    "potato",
    "pumpkin",
    "puzzle",
    "quail",
    "quartz",
    "rabbit",
    "radish",
    "raven",
    "ribbon",
    "river",
    "robin",
    "rocket",
    "rose",
    "ruby",
    "saddle",
    "salmon",
    "sandal",
    "satin",
    "scarf",
    "shadow",
    "shell",
    "silver",
    "sketch",
    "slipper",
    "snail",
    "spider",
    "spoon",
    "spruce",
    "squash",
    "stable",
    "stone",
    "storm",
    "sugar",
    "summer",
    "sunset",
    "swan",
    "table",
    "tiger",
    "timber",
    "toast",
    "tomato",
    "topaz",
    "tower",
    "trumpet",
    "tulip",
    "tunnel",
    "turtle",
    "umbrella",
    "valley",
    "velvet",
    "violet",
    "violin",
    "wagon",
    "walnut",
    "walrus",
    "whale",
    "wheat",
    "willow",
    "window",
    "winter",
    "wizard",
    "wolf",
    "yacht",
    "yarrow",
    "zebra",
    "zephyr",
};

} // namespace

SocialRecoveryException::SocialRecoveryException(const QString& code)
    : std::runtime_error(("SocialRecoveryException(" + code + ")").toStdString())
    , _code(code)
{
}

const std::vector<const char*>& SocialRecovery::wordList()
{
    return kWords;
}

Json GuardianShare::toJson() const
{
    Json j = Json::object();
    j["v"] = 1;
    j["owner_profile_id"] = toStd(ownerProfileId);
    j["owner_name"] = toStd(ownerName);
    j["version"] = version;
    j["t"] = t;
    j["n"] = n;
    j["share_b64"] = toStd(shareB64);
    j["blob_b64"] = toStd(blobB64);
    j["received_at_ms"] = receivedAtMs;
    return j;
}

std::optional<GuardianShare> GuardianShare::tryParse(const Json& map)
{
    if (!map.is_object()) {
        return std::nullopt;
    }
    GuardianShare s;
    s.ownerProfileId = textMember(map, "owner_profile_id");
    s.shareB64 = textMember(map, "share_b64");
    s.blobB64 = textMember(map, "blob_b64");
    s.version = intMember(map, "version");
    s.t = intMember(map, "t");
    s.n = intMember(map, "n");
    if (s.ownerProfileId.isEmpty() || s.shareB64.isEmpty() || s.blobB64.isEmpty() || s.version <= 0 || s.t < 2
        || s.n < s.t || s.n > 5 || s.shareB64.size() > 200 || s.blobB64.size() > 65536) {
        return std::nullopt;
    }
    s.ownerName = textMember(map, "owner_name");
    s.receivedAtMs = intMember(map, "received_at_ms");
    return s;
}

Json GuardianRelease::toJson() const
{
    Json j = Json::object();
    j["v"] = 1;
    j["nonce"] = toStd(nonce);
    j["owner_profile_id"] = toStd(ownerProfileId);
    j["version"] = version;
    j["t"] = t;
    j["share_b64"] = toStd(shareB64);
    j["blob_b64"] = toStd(blobB64);
    return j;
}

std::optional<GuardianRelease> GuardianRelease::tryParse(const Json& map)
{
    if (!map.is_object()) {
        return std::nullopt;
    }
    // The share rules with the largest share count. Only the members those
    // rules read are copied, and a nested value only as an empty list (it
    // fails their type check the same way), never whatever a peer nested in it.
    Json shareFields = Json::object();
    for (const char* key : {"owner_profile_id", "share_b64", "blob_b64", "version", "t"}) {
        if (const Json* v = json::member(map, key); v != nullptr) {
            shareFields[key] = v->is_structured() ? Json::array() : *v;
        }
    }
    shareFields["n"] = 5;
    const auto share = GuardianShare::tryParse(shareFields);
    if (!share) {
        return std::nullopt;
    }
    const QString nonce = textMember(map, "nonce");
    if (nonce.isEmpty() || nonce.size() > 64) {
        return std::nullopt;
    }
    GuardianRelease r;
    r.nonce = nonce;
    r.ownerProfileId = share->ownerProfileId;
    r.version = share->version;
    r.t = share->t;
    r.shareB64 = share->shareB64;
    r.blobB64 = share->blobB64;
    return r;
}

Json SocialRecoveryGuardianEntry::toJson() const
{
    Json j = Json::object();
    j["profile_id"] = toStd(profileId);
    j["status"] = toStd(status);
    j["updated_at_ms"] = updatedAtMs;
    return j;
}

std::optional<SocialRecoveryGuardianEntry> SocialRecoveryGuardianEntry::tryParse(const Json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    SocialRecoveryGuardianEntry e;
    e.profileId = textMember(value, "profile_id");
    if (e.profileId.isEmpty()) {
        return std::nullopt;
    }
    const Json* status = json::member(value, "status");
    if (status == nullptr || status->is_null()) {
        e.status = QStringLiteral("sent");
    } else if (status->is_string()) {
        e.status = toQString(status->get_ref<const std::string&>());
    } else {
        throw SecurityTypeError(QStringLiteral("status is not a text"));
    }
    e.updatedAtMs = intMember(value, "updated_at_ms");
    return e;
}

int SocialRecoveryGuardiansState::accepted() const
{
    int n = 0;
    for (const auto& g : guardians) {
        n += g.status == QLatin1String("accepted") ? 1 : 0;
    }
    return n;
}

Json SocialRecoveryGuardiansState::toJson() const
{
    Json j = Json::object();
    j["version"] = version;
    j["t"] = t;
    Json list = Json::array();
    for (const auto& g : guardians) {
        list.push_back(g.toJson());
    }
    j["guardians"] = std::move(list);
    j["updated_at_ms"] = updatedAtMs;
    return j;
}

SocialRecoveryGuardiansState SocialRecoveryGuardiansState::fromJson(const Json& map)
{
    SocialRecoveryGuardiansState s;
    s.version = intMember(map, "version", 0);
    s.t = intMember(map, "t", 2);
    s.updatedAtMs = intMember(map, "updated_at_ms", 0);
    if (const Json* list = json::member(map, "guardians"); list != nullptr && list->is_array()) {
        for (const auto& item : *list) {
            if (auto e = SocialRecoveryGuardianEntry::tryParse(item)) {
                s.guardians.push_back(std::move(*e));
            }
        }
    }
    return s;
}

RecoveryRequestCode RecoveryRequestCode::generate(const QString& profileId)
{
    crypto::ensureInitialized();
    return RecoveryRequestCode{profileId, QString::fromLatin1(b64Encode(crypto::randomBytes(12), B64::urlNoPad))};
}

QString RecoveryRequestCode::encode() const
{
    return QStringLiteral("quorvell://recover#") + profileId + QLatin1Char('.') + nonce;
}

std::optional<RecoveryRequestCode> RecoveryRequestCode::tryParse(const QString& text)
{
    static const QRegularExpression kProfile(QStringLiteral("^[A-Za-z0-9_.:-]+$"));
    static const QRegularExpression kNonce(QStringLiteral("^[A-Za-z0-9_-]{8,64}$"));
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("quorvell") || url.host() != QLatin1String("recover")) {
        return std::nullopt;
    }
    const QString fragment = url.fragment(QUrl::FullyDecoded).trimmed();
    const auto dot = fragment.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == fragment.size() - 1) {
        return std::nullopt;
    }
    const QString profile = fragment.left(dot);
    const QString nonce = fragment.mid(dot + 1);
    if (profile.size() > 128 || !kProfile.match(profile).hasMatch() || !kNonce.match(nonce).hasMatch()) {
        return std::nullopt;
    }
    return RecoveryRequestCode{profile, nonce};
}

QByteArray SocialRecovery::_aad(const QString& ownerProfileId, int64_t version)
{
    return (QLatin1String(kAadLabel) + QLatin1Char('|') + ownerProfileId + QLatin1Char('|') + QString::number(version))
        .toUtf8();
}

QCoro::Task<SocialRecoverySetup> SocialRecovery::createSetup(int guardianCount, RecoveryKitPlainV1 kit,
    std::optional<QString> safeBackupAutoPassword, int threshold, int64_t version, RandomBytesFn random)
{
    if (guardianCount < 2 || guardianCount > 5) {
        throw crypto::ArgumentError("guardians must be in [2, 5]");
    }
    if (threshold < 2 || threshold > guardianCount) {
        throw crypto::ArgumentError("threshold must be in [2, " + std::to_string(guardianCount) + "]");
    }
    crypto::ensureInitialized();
    QByteArray key = random(crypto::kXChaChaKeyBytes);
    const QByteArray nonce = random(crypto::kXChaChaNonceBytes);
    Json plain = Json::object();
    plain["v"] = 1;
    plain["kit"] = kit.toJson();
    if (safeBackupAutoPassword && !safeBackupAutoPassword->isEmpty()) {
        plain["safe_backup_auto_password"] = toStd(*safeBackupAutoPassword);
    }
    QByteArray bytes = dumpJsonBytes(plain);
    const QByteArray sealed = crypto::xchachaEncrypt(key, nonce, bytes, _aad(kit.profileId, version));
    secureWipe(bytes);
    SocialRecoverySetup setup;
    setup.blobB64 = QString::fromLatin1(b64Encode(nonce + sealed));
    for (const auto& share : ShamirGf256::split(key, random, guardianCount, threshold)) {
        setup.sharesB64 << QString::fromLatin1(b64Encode(share));
    }
    secureWipe(key);
    co_return setup;
}

QCoro::Task<SocialRecoveryResult> SocialRecovery::recover(std::vector<GuardianRelease> releases)
{
    if (releases.empty()) {
        throw SocialRecoveryException(QStringLiteral("no_shares"));
    }
    const GuardianRelease ref = releases.front();
    for (const auto& r : releases) {
        if (r.ownerProfileId != ref.ownerProfileId || r.version != ref.version || r.t != ref.t
            || r.blobB64 != ref.blobB64) {
            throw SocialRecoveryException(QStringLiteral("mixed_sets"));
        }
    }
    std::vector<QByteArray> filed;
    std::map<uint8_t, size_t> slotOfX;
    for (const auto& r : releases) {
        const auto share = b64Decode(r.shareB64, B64::standard);
        if (!share || share->size() != kShareBytes) {
            throw SocialRecoveryException(QStringLiteral("bad_share"));
        }
        const auto x = static_cast<uint8_t>((*share)[0]);
        if (auto it = slotOfX.find(x); it != slotOfX.end()) {
            filed[it->second] = *share;
        } else {
            slotOfX.emplace(x, filed.size());
            filed.push_back(*share);
        }
    }
    if (static_cast<int64_t>(filed.size()) < ref.t) {
        throw SocialRecoveryException(QStringLiteral("not_enough_shares"));
    }
    filed.resize(static_cast<size_t>(ref.t));
    QByteArray key = ShamirGf256::combine(filed);
    for (auto& s : filed) {
        secureWipe(s);
    }
    const auto blob = b64Decode(ref.blobB64, B64::standard);
    if (!blob || blob->size() < kMinBlobBytes) {
        secureWipe(key);
        throw SocialRecoveryException(QStringLiteral("bad_blob"));
    }
    const QByteArray nonce = blob->left(static_cast<qsizetype>(crypto::kXChaChaNonceBytes));
    const QByteArray sealed = blob->mid(static_cast<qsizetype>(crypto::kXChaChaNonceBytes));
    crypto::ensureInitialized();
    auto opened = key.size() == static_cast<qsizetype>(crypto::kXChaChaKeyBytes)
        ? crypto::xchachaDecrypt(key, nonce, sealed, _aad(ref.ownerProfileId, ref.version))
        : std::nullopt;
    secureWipe(key);
    if (!opened) {
        throw SocialRecoveryException(QStringLiteral("auth_failed"));
    }
    auto payload = parseJsonObject(*opened);
    secureWipe(*opened);
    const Json* v = payload ? json::member(*payload, "v") : nullptr;
    const Json* kitJson = payload ? json::member(*payload, "kit") : nullptr;
    if (!payload || v == nullptr || !v->is_number() || v->get<double>() != 1.0 || kitJson == nullptr
        || !kitJson->is_object()) {
        throw SocialRecoveryException(QStringLiteral("bad_payload"));
    }
    SocialRecoveryResult result{RecoveryKitPlainV1::fromJson(*kitJson), std::nullopt};
    if (result.kit.profileId != ref.ownerProfileId) {
        throw SocialRecoveryException(QStringLiteral("owner_mismatch"));
    }
    if (const Json* pw = json::member(*payload, "safe_backup_auto_password"); pw != nullptr && pw->is_string()) {
        result.safeBackupAutoPassword = toQString(pw->get_ref<const std::string&>());
    }
    co_return result;
}

QStringList SocialRecovery::_checkWordsNow(const QString& text)
{
    crypto::ensureInitialized();
    const QByteArray digest = crypto::sha256((QLatin1String(kWordsLabel) + text).toUtf8());
    QStringList words;
    for (int k = 0; k < 4; ++k) {
        const int index = (256 * static_cast<uint8_t>(digest[2 * k]) + static_cast<uint8_t>(digest[2 * k + 1])) % 256;
        words << QString::fromLatin1(kWords[static_cast<size_t>(index)]);
    }
    return words;
}

QCoro::Task<QStringList> SocialRecovery::checkWords(QString text)
{
    co_return _checkWordsNow(text);
}

} // namespace quorvell
