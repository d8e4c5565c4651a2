#include "profiles/profile_rules.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace quorvell {

namespace {

QString collapseWhiteSpace(const QString& text, qsizetype maxUnits)
{
    QString out = text.trimmed();
    out.replace(QLatin1Char('\r'), QLatin1Char(' '));
    out.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out.replace(QLatin1Char('\t'), QLatin1Char(' '));
    static const QRegularExpression kRuns(QStringLiteral("\\s{2,}"));
    out.replace(kRuns, QStringLiteral(" "));
    if (out.size() > maxUnits) {
        out.truncate(maxUnits);
    }
    return out;
}

QString lowerExtension(const QString& path)
{
    const QString trimmed = path.trimmed();
    const qsizetype slash = std::max(trimmed.lastIndexOf(QLatin1Char('/')), trimmed.lastIndexOf(QLatin1Char('\\')));
    const qsizetype dot = trimmed.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < slash) {
        return {};
    }
    return trimmed.mid(dot).toLower();
}

bool existingNonEmptyFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.size() > 0;
}

const char* ownDefaultFor(const QString& category)
{
    if (category == u"voice_messages" || category == u"messages") {
        return "everyone";
    }
    return "contacts";
}

void appendLine(QByteArray& out, const char* name, const QString& value)
{
    out += name;
    out += '=';
    out += value.toUtf8();
    out += '\n';
}

} // namespace

QString normalizeProfileNickname(const QString& nickname)
{
    return collapseWhiteSpace(nickname, 32);
}

QString _sanitizeProfileBio(const QString& bio)
{
    return collapseWhiteSpace(bio, 140);
}

std::optional<QString> _normalizeCosmeticId(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    const QString trimmed = text->trimmed();
    static const QRegularExpression kPattern(QStringLiteral("^[a-z0-9_]{1,32}$"));
    if (trimmed.isEmpty() || !kPattern.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    return trimmed;
}

bool isSupportedProfileMediaPath(const QString& kind, const QString& path)
{
    const QString ext = lowerExtension(path);
    if (ext.isEmpty()) {
        return false;
    }
    static const QSet<QString> kPictures = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),
        QStringLiteral(".webp"), QStringLiteral(".heic"), QStringLiteral(".heif")};
    static const QSet<QString> kMusic = {QStringLiteral(".mp3"), QStringLiteral(".wav"), QStringLiteral(".m4a"),
        QStringLiteral(".aac"), QStringLiteral(".ogg"), QStringLiteral(".opus"), QStringLiteral(".flac")};
    if (kind == u"gallery" || kind == u"backgrounds") {
        return kPictures.contains(ext);
    }
    if (kind == u"music") {
        return kMusic.contains(ext);
    }
    return false;
}

std::optional<QString> _rebaseOwnMediaPath(const std::optional<QString>& stored, const QString& documentsDir)
{
    if (!stored) {
        return std::nullopt;
    }
    const QString path = stored->trimmed();
    if (path.isEmpty()) {
        return std::nullopt;
    }
    if (existingNonEmptyFile(path)) {
        return path;
    }
    QString normalized = path;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString marker = QStringLiteral("/profile_media/");
    const qsizetype at = normalized.lastIndexOf(marker);
    QString relative;
    if (at >= 0) {
        relative = normalized.mid(at + 1);
    } else {
        relative = normalized.mid(normalized.lastIndexOf(QLatin1Char('/')) + 1);
    }
    // A relative part that climbs out of the documents folder is no rebase.
    if (relative.isEmpty() || documentsDir.isEmpty()
        || relative.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        return std::nullopt;
    }
    const QString joined = QDir(documentsDir).filePath(relative);
    if (existingNonEmptyFile(joined)) {
        return joined;
    }
    return std::nullopt;
}

QStringList _cleanupExistingPaths(const QStringList& paths)
{
    QStringList out;
    for (const QString& raw : paths) {
        const QString path = raw.trimmed();
        if (path.isEmpty() || out.contains(path) || !QFileInfo::exists(path)) {
            continue;
        }
        out.push_back(path);
    }
    return out;
}

std::optional<QString> _existingAvatarFilePath(const std::optional<QString>& path)
{
    if (!path) {
        return std::nullopt;
    }
    const QString trimmed = path->trimmed();
    if (trimmed.isEmpty() || !existingNonEmptyFile(trimmed)) {
        return std::nullopt;
    }
    return trimmed;
}

bool looksLikeHeif(const QByteArray& bytes)
{
    if (bytes.size() < 12 || bytes.mid(4, 4) != "ftyp") {
        return false;
    }
    static const QSet<QByteArray> kBrands = {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "heif"};
    return kBrands.contains(bytes.mid(8, 4));
}

// ---- Privacy audiences ----

PrivacyAudienceMap ownPrivacyAudienceDefaults()
{
    PrivacyAudienceMap map;
    for (size_t i = 0; i < kPrivacyCategories.size(); ++i) {
        const QString category = QString::fromLatin1(kPrivacyCategories[i]);
        map[i] = {category, QString::fromLatin1(ownDefaultFor(category))};
    }
    return map;
}

PrivacyAudienceMap peerPrivacyAudienceDefaults()
{
    PrivacyAudienceMap map;
    for (size_t i = 0; i < kPrivacyCategories.size(); ++i) {
        map[i] = {QString::fromLatin1(kPrivacyCategories[i]), QStringLiteral("everyone")};
    }
    return map;
}

bool isPrivacyCategory(const QString& category)
{
    return std::any_of(kPrivacyCategories.begin(), kPrivacyCategories.end(),
        [&](const char* c) { return category == QLatin1String(c); });
}

QString _normalizePrivacyAudienceValue(const QString& text, const QString& fallback)
{
    const QString value = text.trimmed().toLower();
    if (value == u"nobody" || value == u"contacts" || value == u"everyone") {
        return value;
    }
    return fallback;
}

PrivacyAudienceMap _parsePrivacyAudienceMap(const std::optional<QString>& text, const PrivacyAudienceMap& defaults)
{
    PrivacyAudienceMap map = defaults;
    for (auto& [category, audience] : map) {
        if (audience.isEmpty()) {
            audience = QStringLiteral("everyone");
        }
    }
    if (!text || text->trimmed().isEmpty()) {
        return map;
    }
    const std::optional<Json> obj = parseJsonObject(text->trimmed().toUtf8());
    if (!obj) {
        return map;
    }
    for (auto& [category, audience] : map) {
        const auto it = obj->find(category.toStdString());
        if (it != obj->end() && it->is_string()) {
            audience = _normalizePrivacyAudienceValue(QString::fromStdString(it->get<std::string>()), audience);
        }
    }
    return map;
}

QString _encodePrivacyAudienceMap(const PrivacyAudienceMap& map)
{
    Json out = Json::object();
    for (const char* c : kPrivacyCategories) {
        const QString category = QString::fromLatin1(c);
        const QString fallback = QString::fromLatin1(ownDefaultFor(category));
        QString value = fallback;
        for (const auto& [k, v] : map) {
            if (k == category) {
                value = v;
            }
        }
        out[c] = _normalizePrivacyAudienceValue(value, fallback).toStdString();
    }
    return QString::fromStdString(out.dump());
}

bool _privacyAudienceMapsEqual(const PrivacyAudienceMap& a, const PrivacyAudienceMap& b)
{
    return a == b;
}

QString audienceOf(const PrivacyAudienceMap& map, const QString& category)
{
    for (const auto& [k, v] : map) {
        if (k == category) {
            return v;
        }
    }
    return QStringLiteral("everyone");
}

PrivacyAudienceMap withAudience(PrivacyAudienceMap map, const QString& category, const QString& audience)
{
    for (auto& [k, v] : map) {
        if (k == category) {
            v = audience;
        }
    }
    return map;
}

bool _audienceAllows(const QString& audience, bool isContact)
{
    const QString value = _normalizePrivacyAudienceValue(audience);
    if (value == u"nobody") {
        return false;
    }
    if (value == u"contacts") {
        return isContact;
    }
    return true;
}

// ---- The published record ----

QByteArray profileMetaSetMessage(const ProfileMetaFields& f)
{
    QByteArray out(kProfileMetaSetDomain);
    out += '\n';
    appendLine(out, "profile_id", f.profileId);
    appendLine(out, "device_id", f.deviceId);
    appendLine(out, "nickname", f.nickname);
    appendLine(out, "avatar_png_b64", f.avatarPngB64);
    appendLine(out, "bio", f.bio);
    appendLine(out, "privacy_audience_json", f.privacyAudienceJson);
    appendLine(out, "searchable_by_nickname", f.searchableByNickname ? QStringLiteral("1") : QStringLiteral("0"));
    return out;
}

QByteArray profileMetaRecordMessage(const ProfileMetaFields& f)
{
    QByteArray out(kProfileMetaRecordDomain);
    out += '\n';
    appendLine(out, "profile_id", f.profileId);
    appendLine(out, "device_id", f.deviceId);
    appendLine(out, "meta_rev", QString::number(f.metaRev));
    appendLine(out, "nickname", f.nickname);
    appendLine(out, "avatar_png_b64", f.avatarPngB64);
    appendLine(out, "bio", f.bio);
    appendLine(out, "privacy_audience_json", f.privacyAudienceJson);
    appendLine(out, "searchable_by_nickname", f.searchableByNickname ? QStringLiteral("1") : QStringLiteral("0"));
    appendLine(out, "frame_id", f.frameId.value_or(QString()));
    appendLine(out, "cover_id", f.coverId.value_or(QString()));
    appendLine(out, "cover_png_b64", f.coverPngB64.value_or(QString()));
    appendLine(out, "emoji_status", f.emojiStatus.value_or(QString()));
    return out;
}

ProfileMetaRecordVerdict judgeProfileMetaRecord(const ProfileMetaFields& record,
    const std::optional<QString>& recordSignatureB64, int64_t cachedRev, const std::optional<QByteArray>& signerKey)
{
    if (record.metaRev <= 0) {
        // The old form carries no revision: read as before, unless a revised
        // record was already held (a replay of something older).
        return cachedRev > 0 ? ProfileMetaRecordVerdict::refuseOlder : ProfileMetaRecordVerdict::accept;
    }
    if (signerKey) {
        const std::optional<QByteArray> sig = b64Decode(recordSignatureB64.value_or(QString()).toLatin1());
        if (!sig || !crypto::ed25519Verify(*signerKey, profileMetaRecordMessage(record), *sig)) {
            return ProfileMetaRecordVerdict::refuseBadSignature;
        }
    }
    if (record.metaRev < cachedRev) {
        return ProfileMetaRecordVerdict::refuseOlder;
    }
    return ProfileMetaRecordVerdict::accept;
}

// ---- Cached picture files ----

QString sanitizedProfileFileStem(const QString& profileId)
{
    QString out = profileId;
    for (QChar& ch : out) {
        const ushort u = ch.unicode();
        const bool ok
            = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) {
            ch = QLatin1Char('_');
        }
    }
    return out;
}

QString profileAvatarCacheFileName(const QString& profileId, const QByteArray& png)
{
    const QByteArray hash = QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex().left(24);
    return sanitizedProfileFileStem(profileId) + QLatin1Char('_') + QString::fromLatin1(hash) + QStringLiteral(".png");
}

QString profileCoverCacheFileName(const QString& profileId, int64_t updatedAtMs)
{
    return QStringLiteral("cover_cache_") + sanitizedProfileFileStem(profileId) + QLatin1Char('_')
        + QString::number(updatedAtMs) + QStringLiteral(".png");
}

// ---- Refresh pacing ----

void applyMetaRefreshOutcome(_MetaRefreshState& state, bool ok, int64_t nowMs)
{
    if (ok) {
        state.failures = 0;
        state.lastOkAtMs = nowMs;
        state.nextAllowedAtMs = nowMs + kMetaRefreshOkGapMs;
        return;
    }
    state.failures = std::min(std::max(state.failures + 1, 1), 10);
    const int64_t backoff = std::min<int64_t>(15'000LL << (state.failures - 1), kMetaRefreshMaxBackoffMs);
    state.nextAllowedAtMs = nowMs + backoff;
}

} // namespace quorvell

namespace quorvell {

QByteArray keysProfileMetaGetMessage(
    const QString& requesterDeviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64)
{
    QByteArray out("QUORVELL-PROFILE-META-GET-V1\n");
    out += "requester_device_id=" + requesterDeviceId.toUtf8() + '\n';
    out += "profile_id=" + profileId.toUtf8() + '\n';
    out += "ts_ms=" + QByteArray::number(static_cast<qlonglong>(tsMs)) + '\n';
    out += "nonce_b64=" + nonceB64.toUtf8() + '\n';
    return out;
}

QByteArray keysProfileInactivityHeartbeatMessage(
    const QString& deviceId, const QString& profileId, int64_t tsMs, const QString& nonceB64)
{
    QByteArray out("QUORVELL-PROFILE-INACTIVITY-HEARTBEAT-V1\n");
    out += "profile_id=" + profileId.toUtf8() + '\n';
    out += "device_id=" + deviceId.toUtf8() + '\n';
    out += "ts_ms=" + QByteArray::number(static_cast<qlonglong>(tsMs)) + '\n';
    out += "nonce_b64=" + nonceB64.toUtf8() + '\n';
    return out;
}

} // namespace quorvell

namespace quorvell {

QByteArray keysProfileInactivitySetMessage(
    int64_t months, const QString& deviceId, const QString& nonceB64, const QString& profileId, int64_t tsMs)
{
    QByteArray out("QUORVELL-PROFILE-INACTIVITY-SET-V1\n");
    out += "profile_id=" + profileId.toUtf8() + '\n';
    out += "device_id=" + deviceId.toUtf8() + '\n';
    out += "delete_after_inactivity_months=" + QByteArray::number(static_cast<qlonglong>(months)) + '\n';
    out += "ts_ms=" + QByteArray::number(static_cast<qlonglong>(tsMs)) + '\n';
    out += "nonce_b64=" + nonceB64.toUtf8() + '\n';
    return out;
}

} // namespace quorvell
