#include "transport/official_feed_client.h"

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "transport/catalog_common.h"
#include "transport/resilient_http_client.h"

namespace quorvell {

OfficialFeedClient::OfficialFeedClient(RuntimeContext& ctx, const QString& baseUrl)
    : _baseUrl(_normalizeBaseUrl(baseUrl))
    , _http(std::make_unique<ResilientHttpClient>(ctx, QString()))
{
}

OfficialFeedClient::~OfficialFeedClient() = default;

void OfficialFeedClient::close()
{
    _http->close();
}

QCoro::Task<OfficialFeedPage> OfficialFeedClient::fetch(int64_t afterSeq)
{
    const QString path = QStringLiteral("v1/official/feed?after=") + QString::number(std::max<int64_t>(afterSeq, 0));
    HttpRequest request{"GET", _baseUrl.resolved(QUrl(path, QUrl::StrictMode)), {}, {}, false, kPageTimeoutMs};
    const HttpResponse r = co_await _http->send(std::move(request));
    if (r.status != 200) {
        throw OfficialFeedError(QStringLiteral("official feed http %1").arg(r.status).toStdString());
    }
    const Json body = parseJsonOrThrow(r.body);
    if (!body.is_object()) {
        throw OfficialFeedError("official feed: bad body");
    }
    OfficialFeedPage page;
    const Json* posts = json::member(body, "posts");
    if (posts && posts->is_array()) {
        for (const Json& item : *posts) {
            // A sequence number outside the signed 64-bit range is no integer
            // the feed can hold: the post is skipped, never wrapped negative.
            const std::optional<int64_t> seq = item.is_object() ? json::strictInt(item, "seq") : std::nullopt;
            const std::optional<std::string> raw = seq ? json::strictString(item, "raw") : std::nullopt;
            const std::optional<std::string> sig = raw ? json::strictString(item, "sig") : std::nullopt;
            if (!sig) {
                continue;
            }
            page.posts.push_back(OfficialFeedPost{QString::fromStdString(*raw), *seq, QString::fromStdString(*sig)});
        }
    }
    page.lastSeq = json::strictInt(body, "last_seq").value_or(0);
    co_return page;
}

QCoro::Task<std::optional<QByteArray>> OfficialFeedClient::asset(QString name)
{
    HttpRequest request{"GET",
        _baseUrl.resolved(QUrl(QStringLiteral("v1/official/assets/") + urlPathSegment(name), QUrl::StrictMode)), {}, {},
        false, kAssetTimeoutMs};
    const HttpResponse r = co_await _http->send(std::move(request));
    if (r.status != 200 || QString::fromLatin1(hexEncode(crypto::sha256(r.body))) != name) {
        co_return std::nullopt;
    }
    std::optional<QByteArray> body = r.body;
    co_return body;
}

} // namespace quorvell
