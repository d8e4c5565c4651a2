#include "transport/sticker_catalog_client.h"

#include "core/base64.h"
#include "core/json.h"
#include "core/serial_worker.h"
#include "crypto/primitives.h"
#include "transport/catalog_common.h"
#include "transport/relay_json.h"
#include "transport/resilient_http_client.h"
#include "transport/transport_util_p.h"

namespace quorvell {

namespace {

const QString kOperation = QStringLiteral("fetchStickerCatalogManifest");

using transport_util::text;

RemoteStickerManifest sticker(const Json& obj)
{
    return RemoteStickerManifest{text(obj, "sticker_id"), text(obj, "file_name"), text(obj, "format"),
        _jsonBool(relayMember(obj, "animated")), text(obj, "emoji_hint"), text(obj, "label"),
        catalogTextList(relayMember(obj, "keywords")), text(obj, "sha256_b64"),
        _parseNullableInt(relayMember(obj, "size_bytes")).value_or(0)};
}

RemoteStickerPackManifest pack(const Json& obj)
{
    RemoteStickerPackManifest p{text(obj, "pack_id"), _parseNullableInt(relayMember(obj, "pack_version")).value_or(0),
        text(obj, "title"), text(obj, "description"), text(obj, "icon_sticker_id"), text(obj, "icon_emoji_hint"),
        _parseNullableInt(relayMember(obj, "featured_rank")), catalogTextList(relayMember(obj, "tags")), {}};
    for (const Json* item : relayObjectList(relayMember(obj, "stickers"))) {
        RemoteStickerManifest s = sticker(*item);
        if (!s.stickerId.isEmpty()) {
            p.stickers.push_back(std::move(s));
        }
    }
    return p;
}

} // namespace

const char* const StickerCatalogClient::kPublicKeyB64 = "1hJ1SYaGrnwmpOlf4yzKSBDhIBYj7mDHfjZNJUAqp04=";

RemoteStickerCatalogManifest RemoteStickerCatalogManifest::fromJson(const Json& obj)
{
    RemoteStickerCatalogManifest m{_parseNullableInt(relayMember(obj, "generated_at_ms")).value_or(0), {}};
    for (const Json* item : relayObjectList(relayMember(obj, "packs"))) {
        RemoteStickerPackManifest p = pack(*item);
        if (!p.packId.isEmpty() && p.packVersion > 0) {
            m.packs.push_back(std::move(p));
        }
    }
    return m;
}

StickerCatalogClient::StickerCatalogClient(RuntimeContext& ctx, const QString& baseUrl, QByteArray publicKey)
    : _baseUrl(_normalizeBaseUrl(baseUrl))
    , _publicKey(publicKey.isEmpty() ? b64Decode(kPublicKeyB64).value_or(QByteArray()) : std::move(publicKey))
    , _http(std::make_unique<ResilientHttpClient>(ctx, QString()))
    , _worker(std::make_unique<SerialWorker>(QStringLiteral("sticker-catalog")))
{
}

StickerCatalogClient::~StickerCatalogClient() = default;

void StickerCatalogClient::close()
{
    _http->close();
}

QCoro::Task<RemoteStickerCatalogManifest> StickerCatalogClient::fetchManifest()
{
    HttpRequest request{
        "GET", _baseUrl.resolved(QUrl(QStringLiteral("v1/sticker-catalog/manifest"))), {}, {}, false, 0};
    const auto alive = _lifetime.token();
    const HttpResponse r = co_await _http->send(std::move(request));
    if (!alive) {
        throw HttpTransportError("the sticker catalog client was closed");
    }
    if (r.status != 200) {
        throw RelayHttpException(kOperation, QStringLiteral("unexpected response"), r.status, catalogBodyText(r));
    }
    const QByteArray signatureB64 = r.header("x-quorvell-sticker-catalog-signature-b64").trimmed();
    if (signatureB64.isEmpty()) {
        throw RelayHttpException(kOperation, QStringLiteral("missing sticker catalog signature header"));
    }
    // Values only cross to the worker: the key, the body and the signature.
    const QByteArray key = _publicKey;
    const QByteArray body = r.body;
    std::function<Json()> check = [key, body, signatureB64]() -> Json {
        const auto signature = b64Decode(signatureB64);
        if (!signature || !crypto::ed25519Verify(key, body, *signature)) {
            throw RelayHttpException(kOperation, QStringLiteral("invalid sticker catalog signature"));
        }
        return parseJsonOrThrow(body);
    };
    const Json decoded = co_await _worker->run(std::move(check));
    if (!decoded.is_object()) {
        throw RelayHttpException(kOperation, QStringLiteral("invalid catalog response body"));
    }
    co_return RemoteStickerCatalogManifest::fromJson(decoded);
}

} // namespace quorvell
