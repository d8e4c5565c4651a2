#include "backup/safe_backup.h"

#include "backup/backup_envelope_p.h"
#include "backup/backup_password_policy.h"
#include "backup/restore_payload_validation.h"
#include "core/base64.h"
#include "core/worker_run.h"
#include "crypto/crypto_errors.h"
#include "crypto/primitives.h"
#include "security/secure_secrets.h"
#include "security/security_errors.h"

#include <memory>
#include <utility>

namespace quorvell {

namespace {

const backup_envelope::Texts kTexts{SafeBackupV1::kPrefix, "Not a safe backup", "Unsupported safe backup",
    "Unsupported safe backup PBKDF2 iteration count"};

const QString kLabel = QStringLiteral("Safe backup");

Json stringList(const QStringList& list)
{
    Json a = Json::array();
    for (const auto& s : list) {
        a.push_back(toStd(s));
    }
    return a;
}

QStringList trimmedTexts(const Json* value)
{
    QStringList out;
    if (value == nullptr || !value->is_array()) {
        return out;
    }
    for (const auto& e : *value) {
        if (e.is_string()) {
            const QString t = toQString(e.get_ref<const std::string&>()).trimmed();
            if (!t.isEmpty()) {
                out << t;
            }
        }
    }
    return out;
}

// The text form of a JSON value in a message: a text as it is, null as
// "null", anything else as JSON.
QString valueText(const Json* value)
{
    if (value == nullptr || value->is_null()) {
        return QStringLiteral("null");
    }
    if (value->is_string()) {
        return toQString(value->get_ref<const std::string&>());
    }
    return toQString(dumpJson(*value));
}

} // namespace

std::optional<QString> _optionalSeedB64(const Json* value)
{
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const QString trimmed = toQString(value->get_ref<const std::string&>()).trimmed();
    auto bytes = b64Decode(trimmed, B64::standard);
    const bool ok = bytes && bytes->size() == 32;
    if (bytes) {
        secureWipe(*bytes);
    }
    return ok ? std::optional<QString>(trimmed) : std::nullopt;
}

Json SafeBackupContactV1::toJson() const
{
    Json j = Json::object();
    j["profile_id"] = toStd(profileId);
    if (displayName) {
        j["display_name"] = toStd(*displayName);
        if (displayNameIsCustom) {
            j["display_name_is_custom"] = *displayNameIsCustom;
        }
    }
    return j;
}

SafeBackupContactV1 SafeBackupContactV1::fromJson(const Json& map)
{
    SafeBackupContactV1 c;
    c.profileId = backup_envelope::requiredText(kLabel, map, "profile_id");
    if (const Json* n = json::member(map, "display_name"); n != nullptr && n->is_string()) {
        const QString t = toQString(n->get_ref<const std::string&>()).trimmed();
        if (!t.isEmpty()) {
            c.displayName = t;
        }
    }
    if (const Json* f = json::member(map, "display_name_is_custom"); f != nullptr) {
        if (f->is_boolean()) {
            c.displayNameIsCustom = f->get<bool>();
        } else if (f->is_number()) {
            c.displayNameIsCustom = f->get<double>() != 0.0;
        }
    }
    return c;
}

Json SafeBackupPlainV1::toJson() const
{
    Json j = Json::object();
    j["v"] = 1;
    j["profile_id"] = toStd(profileId);
    j["profile_secret_b64"] = toStd(profileSecretB64);
    j["device_id"] = toStd(deviceId);
    j["device_keys_material_json"] = toStd(deviceKeysMaterialJson);
    if (cryptoKeyB64) {
        j["crypto_key_b64"] = toStd(*cryptoKeyB64);
    }
    j["server_binding"] = toStd(serverBinding);
    if (accountIdentitySeedB64 && !accountIdentitySeedB64->trimmed().isEmpty()) {
        j["account_identity_seed_b64"] = toStd(accountIdentitySeedB64->trimmed());
    }
    Json cs = Json::array();
    for (const auto& c : contacts) {
        cs.push_back(c.toJson());
    }
    j["contacts"] = std::move(cs);
    j["blocked_profiles"] = stringList(blockedProfiles);
    Json p = Json::object();
    p["dark_mode"] = darkMode;
    p["block_unverified"] = blockUnverified;
    p["share_nickname_in_qr"] = shareNicknameInQr;
    p["my_nickname"] = toStd(myNickname);
    if (profileIconAssetPath && !profileIconAssetPath->trimmed().isEmpty()) {
        p["profile_icon_asset_path"] = toStd(*profileIconAssetPath);
    }
    p["profile_avatar_gradient_index"] = profileAvatarGradientIndex;
    p["profile_avatar_icon_scale"] = profileAvatarIconScale;
    p["profile_gallery_paths"] = stringList(profileGalleryPaths);
    p["profile_background_paths"] = stringList(profileBackgroundPaths);
    p["profile_music_paths"] = stringList(profileMusicPaths);
    p["personal_convo_ids"] = stringList(personalConvoIds);
    j["prefs"] = std::move(p);
    if (dbSnapshot) {
        j["db_snapshot"] = *dbSnapshot;
    }
    if (filesB64) {
        Json f = Json::object();
        for (const auto& [path, data] : *filesB64) {
            f[toStd(path)] = toStd(data);
        }
        j["files_b64"] = std::move(f);
    }
    if (cosmetics && cosmetics->is_object() && !cosmetics->empty()) {
        j["cosmetics"] = *cosmetics;
    }
    if (createdAtMs) {
        j["created_at_ms"] = *createdAtMs;
    }
    if (prefsAll && prefsAll->is_object() && !prefsAll->empty()) {
        j["prefs_all"] = *prefsAll;
    }
    return j;
}

SafeBackupPlainV1 SafeBackupPlainV1::fromJson(const Json& map)
{
    SafeBackupPlainV1 r = _parseWithoutSnapshot(map);
    if (const Json* s = json::member(map, "db_snapshot"); s != nullptr && s->is_object()) {
        r.dbSnapshot = *s;
    }
    r.validateRestorePayload();
    return r;
}

SafeBackupPlainV1 SafeBackupPlainV1::fromJson(Json&& map)
{
    // The snapshot is by far the largest part: moved, not copied.
    std::optional<Json> snapshot;
    if (map.is_object()) {
        auto it = map.find("db_snapshot");
        if (it != map.end() && it->is_object()) {
            snapshot = std::move(*it);
            map.erase(it);
        }
    }
    SafeBackupPlainV1 r = _parseWithoutSnapshot(map);
    r.dbSnapshot = std::move(snapshot);
    r.validateRestorePayload();
    return r;
}

SafeBackupPlainV1 SafeBackupPlainV1::_parseWithoutSnapshot(const Json& map)
{
    const Json* v = json::member(map, "v");
    if (v == nullptr || !v->is_number() || v->get<double>() != 1.0) {
        throw SecurityStateError(QStringLiteral("Unsupported safe backup version: ") + valueText(v));
    }
    SafeBackupPlainV1 r;
    if (const Json* cs = json::member(map, "contacts"); cs != nullptr && cs->is_array()) {
        for (const auto& c : *cs) {
            if (c.is_object()) {
                r.contacts.push_back(SafeBackupContactV1::fromJson(c));
            }
        }
    }
    r.blockedProfiles = trimmedTexts(json::member(map, "blocked_profiles"));
    static const Json kEmpty = Json::object();
    const Json* pm = json::member(map, "prefs");
    const Json& p = (pm != nullptr && pm->is_object()) ? *pm : kEmpty;
    auto flag = [&p](const char* key) {
        const Json* b = json::member(p, key);
        return b != nullptr && b->is_boolean() && b->get<bool>();
    };
    r.darkMode = flag("dark_mode");
    r.blockUnverified = flag("block_unverified");
    r.shareNicknameInQr = flag("share_nickname_in_qr");
    if (const Json* n = json::member(p, "my_nickname"); n != nullptr && n->is_string()) {
        r.myNickname = toQString(n->get_ref<const std::string&>());
    }
    if (const Json* i = json::member(p, "profile_icon_asset_path"); i != nullptr && i->is_string()) {
        const QString t = toQString(i->get_ref<const std::string&>()).trimmed();
        if (!t.isEmpty()) {
            r.profileIconAssetPath = t;
        }
    }
    if (const Json* g = json::member(p, "profile_avatar_gradient_index"); g != nullptr) {
        r.profileAvatarGradientIndex = json::truncatedInt(*g).value_or(0);
    }
    if (const Json* s = json::member(p, "profile_avatar_icon_scale"); s != nullptr && s->is_number()) {
        r.profileAvatarIconScale = s->get<double>();
    }
    r.profileGalleryPaths = trimmedTexts(json::member(p, "profile_gallery_paths"));
    r.profileBackgroundPaths = trimmedTexts(json::member(p, "profile_background_paths"));
    r.profileMusicPaths = trimmedTexts(json::member(p, "profile_music_paths"));
    r.personalConvoIds = trimmedTexts(json::member(p, "personal_convo_ids"));

    r.profileId = backup_envelope::requiredText(kLabel, map, "profile_id");
    r.profileSecretB64 = backup_envelope::requiredText(kLabel, map, "profile_secret_b64");
    r.deviceId = backup_envelope::requiredText(kLabel, map, "device_id");
    r.deviceKeysMaterialJson = backup_envelope::requiredText(kLabel, map, "device_keys_material_json");
    if (const Json* k = json::member(map, "crypto_key_b64"); k != nullptr && !k->is_null()) {
        if (!k->is_string()) {
            throw SecurityTypeError(QStringLiteral("crypto_key_b64 is not a text"));
        }
        const QString t = toQString(k->get_ref<const std::string&>()).trimmed();
        if (!t.isEmpty()) {
            r.cryptoKeyB64 = t;
        }
    }
    r.serverBinding = backup_envelope::requiredText(kLabel, map, "server_binding");
    r.accountIdentitySeedB64 = _optionalSeedB64(json::member(map, "account_identity_seed_b64"));
    if (const Json* f = json::member(map, "files_b64"); f != nullptr && f->is_object()) {
        std::vector<std::pair<QString, QString>> files;
        for (const auto& [key, value] : f->items()) {
            const QString path = toQString(key).trimmed();
            if (path.isEmpty() || !value.is_string()) {
                throw SecurityStateError(kLabel + QStringLiteral(" invalid files_b64"));
            }
            files.emplace_back(path, toQString(value.get_ref<const std::string&>()));
        }
        if (!files.empty()) {
            r.filesB64 = std::move(files);
        }
    }
    if (const Json* c = json::member(map, "created_at_ms"); c != nullptr && !c->is_null()) {
        const auto n = json::truncatedInt(*c);
        if (!n) {
            throw SecurityTypeError(QStringLiteral("created_at_ms is not a number"));
        }
        r.createdAtMs = *n;
    }
    if (const Json* pa = json::member(map, "prefs_all"); pa != nullptr && pa->is_object()) {
        r.prefsAll = *pa;
    }
    if (const Json* c = json::member(map, "cosmetics"); c != nullptr && c->is_object() && !c->empty()) {
        r.cosmetics = *c;
    }
    return r;
}

void SafeBackupPlainV1::validateRestorePayload() const
{
    validateRestoreIdentityPayload(
        kLabel, profileId, profileSecretB64, deviceId, deviceKeysMaterialJson, serverBinding);
    validateSafeBackupDbSnapshot(dbSnapshot ? &*dbSnapshot : nullptr, kLabel);
    validateSafeBackupFiles(filesB64 ? &*filesB64 : nullptr, kLabel);
    if (cryptoKeyB64 && !cryptoKeyB64->trimmed().isEmpty()) {
        SecureSecrets::validateCryptoKeyB64(*cryptoKeyB64);
    }
}

namespace {

void appendStd(QByteArray& out, const std::string& text)
{
    out.append(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

SafeBackupPlainText::SafeBackupPlainText(const SafeBackupPlainV1& plain)
{
    SafeBackupPlainV1 head = plain;
    head.dbSnapshot.reset();
    head.filesB64.reset();
    head.cosmetics.reset();
    head.createdAtMs.reset();
    head.prefsAll.reset();
    std::string text = dumpJson(head.toJson());
    // Everything but the closing brace; the later members follow.
    text.pop_back();
    appendStd(_text, text);
    secureWipe(text.data(), text.size());
}

SafeBackupPlainText::~SafeBackupPlainText()
{
    secureWipe(_text);
}

void SafeBackupPlainText::_member(std::string_view name)
{
    if (!_firstInGroup) {
        _text.append(',');
    }
    _firstInGroup = false;
    appendStd(_text, dumpJson(Json(std::string(name))));
    _text.append(':');
}

void SafeBackupPlainText::beginSnapshot()
{
    _text.append(",\"db_snapshot\":{");
    _firstInGroup = true;
}

void SafeBackupPlainText::addTable(std::string_view name, Json&& rows)
{
    _member(name);
    _text.append('[');
    if (rows.is_array()) {
        bool first = true;
        for (Json& row : rows) {
            if (!first) {
                _text.append(',');
            }
            first = false;
            appendStd(_text, dumpJson(row));
            row = Json(); // its memory goes back before the next row is written
        }
    }
    rows = Json();
    _text.append(']');
}

void SafeBackupPlainText::endSnapshot()
{
    _text.append('}');
}

void SafeBackupPlainText::beginFiles()
{
    _text.append(",\"files_b64\":{");
    _firstInGroup = true;
}

bool SafeBackupPlainText::addFile(const QString& relativePath, QIODevice& source)
{
    const qsizetype start = _text.size();
    const bool wasFirst = _firstInGroup;
    _member(toStd(relativePath));
    _text.append('"');
    // A multiple of 3, so that only the last chunk carries padding.
    constexpr qsizetype kChunk = 3 * 65'536;
    QByteArray chunk(kChunk, Qt::Uninitialized);
    for (;;) {
        qsizetype filled = 0;
        while (filled < kChunk) {
            const qint64 n = source.read(chunk.data() + filled, kChunk - filled);
            if (n < 0) {
                _text.truncate(start);
                _firstInGroup = wasFirst;
                return false;
            }
            if (n == 0) {
                break;
            }
            filled += static_cast<qsizetype>(n);
        }
        if (filled > 0) {
            _text.append(b64Encode(QByteArrayView(chunk).first(filled)));
        }
        if (filled < kChunk) {
            break;
        }
    }
    _text.append('"');
    return true;
}

void SafeBackupPlainText::addFileB64(const QString& relativePath, const QString& b64)
{
    _member(toStd(relativePath));
    appendStd(_text, dumpJson(Json(toStd(b64))));
}

void SafeBackupPlainText::endFiles()
{
    _text.append('}');
}

QByteArray SafeBackupPlainText::finish(const SafeBackupPlainV1& plain)
{
    SafeBackupPlainV1 tail;
    tail.cosmetics = plain.cosmetics;
    tail.createdAtMs = plain.createdAtMs;
    tail.prefsAll = plain.prefsAll;
    // The same rules as toJson(), which decides which of them are written.
    Json all = tail.toJson();
    Json rest = Json::object();
    for (const char* key : {"cosmetics", "created_at_ms", "prefs_all"}) {
        if (const Json* v = json::member(all, key); v != nullptr) {
            rest[key] = *v;
        }
    }
    if (!rest.empty()) {
        std::string text = dumpJson(rest);
        text.front() = ',';
        appendStd(_text, text);
        secureWipe(text.data(), text.size());
    } else {
        _text.append('}');
    }
    return std::exchange(_text, QByteArray());
}

int64_t SafeBackupV1::_validatedIter(const Json* value)
{
    return backup_envelope::validatedIter(kTexts, value);
}

QString SafeBackupV1::_encryptBody(const SafeBackupPlainV1& plain, const QString& password)
{
    QByteArray bytes = dumpJsonBytes(plain.toJson());
    QString text = backup_envelope::seal(kTexts, password, bytes, kWriteIterations);
    secureWipe(bytes);
    return text;
}

QString SafeBackupV1::_encryptTextBody(QByteArray& plaintext, const QString& password)
{
    return backup_envelope::sealConsuming(kTexts, password, plaintext, kWriteIterations);
}

SafeBackupPlainV1 SafeBackupV1::_decryptBody(const QString& payload, const QString& password)
{
    const std::function<SafeBackupPlainV1(Json&)> build
        = [](Json& obj) { return SafeBackupPlainV1::fromJson(std::move(obj)); };
    return backup_envelope::openTaking<SafeBackupPlainV1>(kTexts, password, payload, build);
}

QCoro::Task<QString> SafeBackupV1::encryptToPayload(QString password, SafeBackupPlainV1 plain)
{
    BackupPasswordPolicy::validateOrThrow(password);
    std::function<QString()> job = [password, plain]() { return _encryptBody(plain, password); };
    co_return co_await runOnWorker<QString>(std::move(job));
}

QCoro::Task<QString> SafeBackupV1::encryptTextToPayload(QString password, QByteArray plaintext)
{
    try {
        BackupPasswordPolicy::validateOrThrow(password);
    } catch (...) {
        secureWipe(plaintext);
        throw;
    }
    std::function<QString()> job = [password, text = std::move(plaintext)]() mutable {
        QByteArray own = std::move(text);
        return _encryptTextBody(own, password);
    };
    co_return co_await runOnWorker<QString>(std::move(job));
}

QCoro::Task<SafeBackupPlainV1> SafeBackupV1::decryptFromPayload(QString password, QString payload)
{
    // The worker's answer is handed back through a copy: a pointer keeps
    // that copy from duplicating the whole snapshot.
    using Opened = std::shared_ptr<SafeBackupPlainV1>;
    std::function<Opened()> job
        = [password, payload]() { return std::make_shared<SafeBackupPlainV1>(_decryptBody(payload, password)); };
    const Opened opened = co_await runOnWorker<Opened>(std::move(job));
    co_return std::move(*opened);
}

QByteArray SafeBackupV1::deriveAccessBase(const QString& password, const QByteArray& salt)
{
    return backup_envelope::deriveKey(kAccessIterations, password, salt);
}

BackupAccessV1 BackupAccessV1::_derive(const QString& password, const QByteArray& salt)
{
    QByteArray base = SafeBackupV1::deriveAccessBase(password, salt);
    const QByteArray token = crypto::hmacSha256(base, QByteArray(kTokenLabel));
    secureWipe(base);
    BackupAccessV1 a;
    a.saltB64 = QString::fromLatin1(b64Encode(salt));
    a.tokenB64 = QString::fromLatin1(b64Encode(token));
    a.verifierB64 = QString::fromLatin1(b64Encode(crypto::sha256(token)));
    return a;
}

QCoro::Task<BackupAccessV1> BackupAccessV1::mint(QString password)
{
    crypto::ensureInitialized();
    const QByteArray salt = crypto::randomBytes(16);
    std::function<BackupAccessV1()> job = [password, salt]() { return _derive(password, salt); };
    co_return co_await runOnWorker<BackupAccessV1>(std::move(job));
}

QCoro::Task<BackupAccessV1> BackupAccessV1::fromSalt(QString password, QString saltB64)
{
    const auto salt = b64Decode(saltB64, B64::standard);
    if (!salt) {
        throw crypto::FormatError("access_salt_b64 is not standard base64");
    }
    std::function<BackupAccessV1()> job = [password, salt = *salt]() { return _derive(password, salt); };
    co_return co_await runOnWorker<BackupAccessV1>(std::move(job));
}

} // namespace quorvell
