#include "transport/cosmetics_catalog_client.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "transport/catalog_common.h"
#include "transport/relay_json.h"
#include "transport/resilient_http_client.h"
#include "transport/transport_util_p.h"

namespace quorvell {

namespace {

const QString kManifestOperation = QStringLiteral("fetchCosmeticsManifest");

using transport_util::text;

} // namespace

const char* const CosmeticsCatalogClient::kPublicKeyB64 = "b/PBaXvxHvW22jlTYQ2Y1I73PAhgfqRSbr6gVKKd9w4=";

RemoteCosmeticsManifest RemoteCosmeticsManifest::fromJson(const Json& obj)
{
    RemoteCosmeticsManifest m{_parseNullableInt(relayMember(obj, "schema_version")).value_or(1),
        _parseNullableInt(relayMember(obj, "generated_at_ms")).value_or(0), {}};
    for (const Json* item : relayObjectList(relayMember(obj, "items"))) {
        RemoteCosmeticItem i{text(*item, "id"), text(*item, "kind"), text(*item, "thumb_file"),
            text(*item, "full_file"), text(*item, "title"), text(*item, "sha256_b64"), text(*item, "thumb_sha256_b64")};
        if (!i.id.isEmpty() && !i.kind.isEmpty()) {
            m.items.push_back(std::move(i));
        }
    }
    return m;
}

CosmeticsCatalogClient::CosmeticsCatalogClient(RuntimeContext& ctx, const QString& baseUrl, QByteArray publicKey)
    : _baseUrl(_normalizeBaseUrl(baseUrl))
    , _publicKey(publicKey.isEmpty() ? b64Decode(kPublicKeyB64).value_or(QByteArray()) : std::move(publicKey))
    , _http(std::make_unique<ResilientHttpClient>(ctx, QString()))
{
}

CosmeticsCatalogClient::~CosmeticsCatalogClient() = default;

void CosmeticsCatalogClient::close()
{
    _http->close();
}

QCoro::Task<RemoteCosmeticsManifest> CosmeticsCatalogClient::fetchManifest()
{
    HttpRequest request{"GET", _baseUrl.resolved(QUrl(QStringLiteral("v1/cosmetics/manifest"))), {}, {}, false, 0};
    const auto alive = _lifetime.token();
    const HttpResponse r = co_await _http->send(std::move(request));
    if (!alive) {
        throw HttpTransportError("the cosmetics catalog client was closed");
    }
    if (r.status != 200) {
        throw RelayHttpException(
            kManifestOperation, QStringLiteral("unexpected response"), r.status, catalogBodyText(r));
    }
    const QByteArray signatureB64 = r.header("x-quorvell-cosmetics-catalog-signature-b64").trimmed();
    if (signatureB64.isEmpty()) {
        co_return RemoteCosmeticsManifest();
    }
    const auto signature = b64Decode(signatureB64);
    if (!signature || !crypto::ed25519Verify(_publicKey, r.body, *signature)) {
        throw RelayHttpException(kManifestOperation, QStringLiteral("invalid cosmetics catalog signature"));
    }
    const Json decoded = parseJsonOrThrow(r.body);
    if (!decoded.is_object()) {
        throw RelayHttpException(kManifestOperation, QStringLiteral("invalid catalog response body"));
    }
    co_return RemoteCosmeticsManifest::fromJson(decoded);
}

QCoro::Task<QByteArray> CosmeticsCatalogClient::downloadAsset(QString itemId, QString variant)
{
    const QString path
        = QStringLiteral("v1/cosmetics/assets/") + urlPathSegment(itemId) + u'/' + urlPathSegment(variant);
    HttpRequest request{"GET", _baseUrl.resolved(QUrl(path, QUrl::StrictMode)), {}, {}, false, 0};
    const HttpResponse r = co_await _http->send(std::move(request));
    if (r.status != 200) {
        throw RelayHttpException(QStringLiteral("downloadCosmeticAsset"), QStringLiteral("unexpected response"),
            r.status, catalogBodyText(r));
    }
    QByteArray body = r.body;
    co_return body;
}

} // namespace quorvell
