#pragma once

// The signed cosmetics catalog (wallpapers and icons): its manifest, signed
// by the catalog publisher over the exact response body, and its asset
// files (whose hashes the caller checks).

#include "core/json_fwd.h"
#include "core/lifetime.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvell {

class ResilientHttpClient;
class RuntimeContext;

struct RemoteCosmeticItem {
    QString id;
    QString kind;
    QString thumbFile;
    QString fullFile;
    QString title;
    QString sha256B64;
    QString thumbSha256B64;
};

struct RemoteCosmeticsManifest {
    int64_t schemaVersion = 1;
    int64_t generatedAtMs = 0;
    std::vector<RemoteCosmeticItem> items;

    // Items without an id or a kind are dropped; a text field of another
    // JSON type throws RelayJsonTypeError.
    static RemoteCosmeticsManifest fromJson(const Json& obj);
};

class CosmeticsCatalogClient {
public:
    // The catalog publisher's Ed25519 public key (standard base64).
    static const char* const kPublicKeyB64;

    // baseUrl goes through _normalizeBaseUrl; publicKey empty: the built-in one.
    CosmeticsCatalogClient(RuntimeContext& ctx, const QString& baseUrl, QByteArray publicKey = {});
    ~CosmeticsCatalogClient();
    CosmeticsCatalogClient(const CosmeticsCatalogClient&) = delete;
    CosmeticsCatalogClient& operator=(const CosmeticsCatalogClient&) = delete;

    // An unsigned manifest is the empty one; a badly signed one or a body
    // that is no JSON object throws RelayHttpException ("fetchCosmeticsManifest").
    QCoro::Task<RemoteCosmeticsManifest> fetchManifest();
    // variant: "thumb" or "full". RelayHttpException ("downloadCosmeticAsset")
    // for a status other than 200.
    QCoro::Task<QByteArray> downloadAsset(QString itemId, QString variant);
    void close();

private:
    QUrl _baseUrl;
    QByteArray _publicKey;
    std::unique_ptr<ResilientHttpClient> _http;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
