#pragma once

// The password envelope shared by the safe backup and the recovery kit:
// prefix + base64url (padded) of {"v", "kdf", "iter", "salt_b64",
// "nonce_b64", "ciphertext_b64", "mac_b64"}, AES-256-GCM under a
// PBKDF2-HMAC-SHA256 key of the password's UTF-8 bytes. Synchronous: the
// callers run it on a worker.

#include "core/json.h"
#include "core/text.h"
#include "security/security_errors.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace quorvell::backup_envelope {

constexpr int64_t kMinIterations = 200'000;
// A deliberate guard, not part of the format (which sets no upper bound):
// far above what any writer uses, while a crafted count above it would hold
// a worker for hours.
constexpr int64_t kMaxIterations = 10'000'000;
constexpr int kSaltBytes = 16;

struct Texts {
    const char* prefix; // "quorvell-safe:v1:"
    const char* notThisKind; // "Not a safe backup"
    const char* unsupported; // "Unsupported safe backup"
    const char* iterationCount; // "Unsupported safe backup PBKDF2 iteration count"
};

// 32 bytes of PBKDF2-HMAC-SHA256 over the password's UTF-8 bytes.
QByteArray deriveKey(int64_t iterations, const QString& password, const QByteArray& salt);

// The envelope text of the plaintext sealed under the password.
QString seal(const Texts& texts, const QString& password, const QByteArray& plaintext, int64_t iterations);
// The same, but the plaintext is wiped and released as soon as it is sealed,
// before the text is built. The format seals the whole plaintext in one AEAD
// call, so one plaintext and one ciphertext buffer are the floor; the text is
// then encoded straight from the ciphertext, with no whole intermediate copy.
QString sealConsuming(const Texts& texts, const QString& password, QByteArray& plaintext, int64_t iterations);
// sealConsuming with a given salt and nonce.
QString _sealConsumingWith(const Texts& texts, const QString& password, QByteArray& plaintext, int64_t iterations,
    const QByteArray& salt, const QByteArray& nonce);

// A missing count is the minimum; below it or above the cap fails with the
// iteration-count text.
int64_t validatedIter(const Texts& texts, const Json* value);

// Opens the text and hands the decoded JSON object to `build`. When the
// attempt with the password as given fails and the trimmed password differs,
// one attempt with the trimmed password decides.
template <class T>
T open(const Texts& texts, const QString& password, const QString& payload, const std::function<T(const Json&)>& build);
// The same, but `build` may move the object's parts out instead of copying.
template <class T>
T openTaking(const Texts& texts, const QString& password, const QString& payload, const std::function<T(Json&)>& build);

// A member of a plaintext record that must be a non-blank text; trimmed.
inline QString requiredText(const QString& label, const Json& map, const char* key)
{
    const Json* v = json::member(map, key);
    if (v == nullptr || !v->is_string() || toQString(v->get_ref<const std::string&>()).trimmed().isEmpty()) {
        throw SecurityStateError(label + QStringLiteral(" missing ") + QLatin1String(key));
    }
    return toQString(v->get_ref<const std::string&>()).trimmed();
}

struct Opened {
    int64_t iterations;
    QByteArray salt;
    QByteArray nonce;
    QByteArray sealed; // ciphertext + tag
};
Opened _readEnvelope(const Texts& texts, const QString& payload);
Json _openWith(const Opened& env, const QString& password);

template <class T>
T open(const Texts& texts, const QString& password, const QString& payload, const std::function<T(const Json&)>& build)
{
    const std::function<T(Json&)> taking = [&build](Json& obj) { return build(obj); };
    return openTaking<T>(texts, password, payload, taking);
}

template <class T>
T openTaking(const Texts& texts, const QString& password, const QString& payload, const std::function<T(Json&)>& build)
{
    const Opened env = _readEnvelope(texts, payload);
    try {
        Json obj = _openWith(env, password);
        return build(obj);
    } catch (...) {
        const QString trimmed = password.trimmed();
        if (trimmed == password) {
            throw;
        }
    }
    Json obj = _openWith(env, password.trimmed());
    return build(obj);
}

} // namespace quorvell::backup_envelope
