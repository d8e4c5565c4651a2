#pragma once

// The signed sticker catalog: its manifest is signed by the catalog
// publisher with Ed25519 over the exact response body (signature in a
// response header) and checked against the publisher key built into the
// program before any of it is read.

#include "core/json_fwd.h"
#include "core/lifetime.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

class ResilientHttpClient;
class RuntimeContext;
class SerialWorker;

struct RemoteStickerManifest {
    QString stickerId;
    QString fileName;
    QString format;
    bool animated = false;
    QString emojiHint;
    QString label;
    QStringList keywords;
    QString sha256B64;
    int64_t sizeBytes = 0;
};

struct RemoteStickerPackManifest {
    QString packId;
    int64_t packVersion = 0;
    QString title;
    QString description;
    QString iconStickerId;
    QString iconEmojiHint;
    std::optional<int64_t> featuredRank;
    QStringList tags;
    std::vector<RemoteStickerManifest> stickers;
};

struct RemoteStickerCatalogManifest {
    int64_t generatedAtMs = 0;
    std::vector<RemoteStickerPackManifest> packs;

    // Packs without an id or with a version below 1 and stickers without an
    // id are dropped; a text field of another JSON type throws
    // RelayJsonTypeError.
    static RemoteStickerCatalogManifest fromJson(const Json& obj);
};

class StickerCatalogClient {
public:
    // The catalog publisher's Ed25519 public key (standard base64).
    static const char* const kPublicKeyB64;

    // baseUrl goes through _normalizeBaseUrl; publicKey empty: the built-in one.
    StickerCatalogClient(RuntimeContext& ctx, const QString& baseUrl, QByteArray publicKey = {});
    ~StickerCatalogClient();
    StickerCatalogClient(const StickerCatalogClient&) = delete;
    StickerCatalogClient& operator=(const StickerCatalogClient&) = delete;

    // RelayHttpException (operation "fetchStickerCatalogManifest") for a
    // status other than 200, a missing or invalid signature or a body that
    // is no JSON object; a body that is no UTF-8 JSON throws its decoding error.
    QCoro::Task<RemoteStickerCatalogManifest> fetchManifest();
    void close();

private:
    QUrl _baseUrl;
    QByteArray _publicKey;
    std::unique_ptr<ResilientHttpClient> _http;
    std::unique_ptr<SerialWorker> _worker; // checks signatures off the interface thread
    LifetimeGuard _lifetime;
};

} // namespace quorvell
