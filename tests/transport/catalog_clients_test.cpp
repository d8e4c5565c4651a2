#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "transport/catalog_common.h"
#include "transport/cosmetics_catalog_client.h"
#include "transport/official_feed_client.h"
#include "transport/relay_json.h"
#include "transport/resilient_http_client.h"
#include "transport/sticker_catalog_client.h"

#include "servers/loopback_server.h"
#include "support/test_runtime.h"

#include <limits>

#include <gtest/gtest.h>

using namespace quorvell;
using namespace quorvell::test;
using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

// A catalog publisher on the loopback kit: answers with the body given,
// signed (or not) under the header given.
class CatalogClientsTest : public RuntimeTest {
protected:
    void serve(const std::string& path, const std::string& body, const char* signatureHeader, bool sign = true,
        int status = 200)
    {
        const QByteArray sig = b64Encode(crypto::ed25519Sign(publisher, QByteArray::fromStdString(body)));
        server.route("GET", path, [=](const RecordedRequest&) {
            Response r = Response::text(status, body);
            if (sign && signatureHeader) {
                r.headers.push_back({signatureHeader, " " + sig.toStdString() + " "});
            }
            return r;
        });
    }
    QString base(const std::string& prefix = "/") const { return QString::fromStdString(server.baseUrl() + prefix); }
    template <class T> std::string relayFailure(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const RelayHttpException& e) {
            return e.what();
        }
        return "no failure";
    }

    testsrv::LoopbackServer server;
    crypto::Ed25519KeyPair publisher = crypto::ed25519Generate();
};

const char* const kStickerSig = "x-quorvell-sticker-catalog-signature-b64";
const char* const kCosmeticsSig = "x-quorvell-cosmetics-catalog-signature-b64";

} // namespace

TEST(CatalogManifests, StickerFieldsAndFilters)
{
    const Json j = Json::parse(R"({"schema_version": 3, "generated_at_ms": 77, "packs": [
        {"pack_id": " p1 ", "pack_version": 2, "title": "T", "featured_rank": 2.9, "tags": ["a", " ", null, "b"],
         "stickers": [{"sticker_id": "s1", "animated": 1, "size_bytes": 12.7, "keywords": "no list"},
                      {"sticker_id": "  ", "animated": true}, 5,
                      {"sticker_id": "s3", "animated": "yes", "size_bytes": "12"}]},
        {"pack_id": "p0", "pack_version": 0},
        {"pack_id": "   ", "pack_version": 4},
        {"pack_id": "p2", "pack_version": 1, "featured_rank": "2"},
        "not an object"]})");
    const auto m = RemoteStickerCatalogManifest::fromJson(j);
    EXPECT_EQ(m.generatedAtMs, 77);
    ASSERT_EQ(m.packs.size(), 2u);
    const auto& p = m.packs[0];
    EXPECT_EQ(p.packId, QStringLiteral("p1"));
    EXPECT_EQ(p.featuredRank, 2);
    EXPECT_EQ(p.tags, (QStringList{"a", "b"}));
    ASSERT_EQ(p.stickers.size(), 2u);
    EXPECT_TRUE(p.stickers[0].animated);
    EXPECT_EQ(p.stickers[0].sizeBytes, 12);
    EXPECT_TRUE(p.stickers[0].keywords.isEmpty());
    EXPECT_FALSE(p.stickers[1].animated);
    EXPECT_EQ(p.stickers[1].sizeBytes, 0);
    EXPECT_EQ(m.packs[1].featuredRank, std::nullopt);

    // A text field of another type ends the parse.
    EXPECT_THROW(RemoteStickerCatalogManifest::fromJson(
                     Json::parse(R"({"packs": [{"pack_id": "p", "pack_version": 1, "title": 5}]})")),
        RelayJsonTypeError);
    EXPECT_THROW(RemoteStickerCatalogManifest::fromJson(
                     Json::parse(R"({"packs": [{"pack_id": "p", "pack_version": 1, "tags": [1]}]})")),
        RelayJsonTypeError);

    const auto c = RemoteCosmeticsManifest::fromJson(Json::parse(
        R"({"items": [{"id": "w1", "kind": "wallpaper", "full_file": "f"}, {"id": "w2"}, {"id": "", "kind": "icon"}]})"));
    EXPECT_EQ(c.schemaVersion, 1);
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.items[0].fullFile, QStringLiteral("f"));

    EXPECT_EQ(_normalizeBaseUrl(QStringLiteral(" https://h/x ")), QUrl(QStringLiteral("https://h/x/")));
    EXPECT_THROW(_normalizeBaseUrl(QStringLiteral("   ")), std::invalid_argument);
}

TEST_F(CatalogClientsTest, StickerManifestIsCheckedBeforeItIsRead)
{
    const std::string manifest = R"({"generated_at_ms": 5, "packs": [{"pack_id": "p", "pack_version": 1}]})";
    serve("/prefix/v1/sticker-catalog/manifest", manifest, kStickerSig);
    StickerCatalogClient client(ctx, base("/prefix"), publisher.publicKey);
    // The base's path stays in front of the catalog's.
    const auto m = runTask(client.fetchManifest());
    EXPECT_EQ(m.generatedAtMs, 5);
    EXPECT_EQ(m.packs.size(), 1u);
    EXPECT_FALSE(server.requests().back().hasHeader("x-quorvell-signature-b64"));

    // Signed by someone else, or by nobody.
    StickerCatalogClient builtIn(ctx, base("/prefix/"));
    EXPECT_EQ(
        relayFailure(builtIn.fetchManifest()), "fetchStickerCatalogManifest failed: invalid sticker catalog signature");
    serve("/prefix/v1/sticker-catalog/manifest", manifest, kStickerSig, false);
    EXPECT_EQ(relayFailure(client.fetchManifest()),
        "fetchStickerCatalogManifest failed: missing sticker catalog signature header");

    serve("/prefix/v1/sticker-catalog/manifest", "[1, 2]", kStickerSig);
    EXPECT_EQ(
        relayFailure(client.fetchManifest()), "fetchStickerCatalogManifest failed: invalid catalog response body");
    serve("/prefix/v1/sticker-catalog/manifest", "{broken", kStickerSig);
    EXPECT_THROW(runTask(client.fetchManifest()), nlohmann::json::parse_error);

    serve("/prefix/v1/sticker-catalog/manifest", "caf\xe9 down", kStickerSig, true, 503);
    try {
        runTask(client.fetchManifest());
        ADD_FAILURE();
    } catch (const RelayHttpException& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.body(), QStringLiteral("café down")); // Latin-1 without a declared charset
        EXPECT_STREQ(e.what(), "fetchStickerCatalogManifest failed HTTP 503: unexpected response");
    }
}

TEST_F(CatalogClientsTest, CosmeticsManifestAndAssets)
{
    CosmeticsCatalogClient client(ctx, base(), publisher.publicKey);
    serve("/v1/cosmetics/manifest", R"({"schema_version": 2, "items": [{"id": "i", "kind": "icon"}]})", kCosmeticsSig);
    EXPECT_EQ(runTask(client.fetchManifest()).schemaVersion, 2);

    // Unsigned: the empty manifest. Signed but an array: refused.
    serve("/v1/cosmetics/manifest", R"({"items": [{"id": "i", "kind": "icon"}]})", kCosmeticsSig, false);
    const auto empty = runTask(client.fetchManifest());
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.schemaVersion, 1);
    serve("/v1/cosmetics/manifest", "[]", kCosmeticsSig);
    EXPECT_EQ(relayFailure(client.fetchManifest()), "fetchCosmeticsManifest failed: invalid catalog response body");
    CosmeticsCatalogClient builtIn(ctx, base());
    serve("/v1/cosmetics/manifest", "{}", kCosmeticsSig);
    EXPECT_EQ(
        relayFailure(builtIn.fetchManifest()), "fetchCosmeticsManifest failed: invalid cosmetics catalog signature");

    server.route(
        "GET", "/v1/cosmetics/assets/w%2F1/thumb", [](const RecordedRequest&) { return Response::text(200, "PNG"); });
    EXPECT_EQ(runTask(client.downloadAsset(QStringLiteral("w/1"), QStringLiteral("thumb"))), "PNG");
    EXPECT_EQ(relayFailure(client.downloadAsset(QStringLiteral("w/1"), QStringLiteral("full"))),
        "downloadCosmeticAsset failed HTTP 404: unexpected response");
}

TEST_F(CatalogClientsTest, OfficialFeedPagesAndAssets)
{
    OfficialFeedClient client(ctx, base("/api"));
    std::string target;
    server.route("GET", "/api/v1/official/feed", [&target](const RecordedRequest& req) {
        target = req.target;
        return Response::text(200, R"({"last_seq": 9, "posts": [
            {"seq": 4, "raw": "r4", "sig": "s4"}, {"seq": 5.0, "raw": "r5", "sig": "s5"},
            {"seq": 6, "raw": 6, "sig": "s6"}, "x", {"seq": 7, "raw": "r7", "sig": "s7", "extra": 1}]})");
    });
    const OfficialFeedPage page = runTask(client.fetch(-3));
    EXPECT_EQ(target, "/api/v1/official/feed?after=0");
    EXPECT_EQ(page.lastSeq, 9);
    ASSERT_EQ(page.posts.size(), 2u);
    EXPECT_EQ(page.posts[0].raw, QStringLiteral("r4"));
    EXPECT_EQ(page.posts[1].seq, 7);
    runTask(client.fetch(12));
    EXPECT_EQ(target, "/api/v1/official/feed?after=12");

    // Sequence numbers past the signed 64-bit range are not integers the
    // feed can hold: such a post is skipped and such a last_seq reads as 0,
    // never as a negative cursor.
    server.route("GET", "/api/v1/official/feed", [](const RecordedRequest&) {
        return Response::text(200, R"({"last_seq": 18446744073709551615, "posts": [
            {"seq": 18446744073709551615, "raw": "wrapped", "sig": "s"},
            {"seq": 9223372036854775807, "raw": "max", "sig": "s"}]})");
    });
    const OfficialFeedPage huge = runTask(client.fetch(0));
    EXPECT_EQ(huge.lastSeq, 0);
    ASSERT_EQ(huge.posts.size(), 1u);
    EXPECT_EQ(huge.posts[0].raw, QStringLiteral("max"));
    EXPECT_EQ(huge.posts[0].seq, std::numeric_limits<int64_t>::max());

    server.route("GET", "/api/v1/official/feed", [](const RecordedRequest&) { return Response::text(503, ""); });
    EXPECT_THROW(
        {
            try {
                runTask(client.fetch(0));
            } catch (const OfficialFeedError& e) {
                EXPECT_STREQ(e.what(), "official feed http 503");
                throw;
            }
        },
        OfficialFeedError);
    server.route("GET", "/api/v1/official/feed", [](const RecordedRequest&) { return Response::text(200, "[]"); });
    EXPECT_THROW(runTask(client.fetch(0)), OfficialFeedError);

    const QByteArray asset = "image bytes";
    const std::string name = hexEncode(crypto::sha256(asset)).toLower().toStdString();
    server.route("GET", "/api/v1/official/assets/" + name,
        [&](const RecordedRequest&) { return Response::text(200, asset.toStdString()); });
    const std::string wrong(64, 'a');
    server.route("GET", "/api/v1/official/assets/" + wrong,
        [&](const RecordedRequest&) { return Response::text(200, asset.toStdString()); });
    EXPECT_EQ(runTask(client.asset(QString::fromStdString(name))), asset);
    EXPECT_EQ(runTask(client.asset(QString::fromStdString(wrong))), std::nullopt);
    EXPECT_EQ(runTask(client.asset(QStringLiteral("00"))), std::nullopt);
}

// A catalog or feed answer cut off before its announced length is a network
// failure for the caller, not a short asset, a missing asset or a bad
// signature.
TEST_F(CatalogClientsTest, ACutOffAnswerIsANetworkFailure)
{
    const std::string manifest
        = R"({"items": [{"id": "i", "kind": "icon"}], "padding": ")" + std::string(200, 'p') + R"("})";
    const QByteArray sig = b64Encode(crypto::ed25519Sign(publisher, QByteArray::fromStdString(manifest)));
    server.route("GET", "/v1/cosmetics/manifest", [&](const RecordedRequest&) {
        Response r = Response::closeMidBody(manifest);
        r.headers.push_back({kCosmeticsSig, sig.toStdString()});
        return r;
    });
    server.route("GET", "/v1/sticker-catalog/manifest", [&](const RecordedRequest&) {
        Response r = Response::closeMidBody(manifest);
        r.headers.push_back({kStickerSig, sig.toStdString()});
        return r;
    });
    const std::string asset(400, 'a');
    const std::string name = hexEncode(crypto::sha256(QByteArray::fromStdString(asset))).toLower().toStdString();
    for (const std::string& path :
        std::vector<std::string>{"/v1/cosmetics/assets/w/full", "/v1/official/assets/" + name}) {
        server.route("GET", path, [&](const RecordedRequest&) { return Response::closeMidBody(asset); });
    }

    CosmeticsCatalogClient cosmetics(ctx, base(), publisher.publicKey);
    StickerCatalogClient stickers(ctx, base(), publisher.publicKey);
    OfficialFeedClient feed(ctx, base());
    EXPECT_THROW(runTask(cosmetics.fetchManifest()), HttpTransportError);
    EXPECT_THROW(runTask(stickers.fetchManifest()), HttpTransportError);
    EXPECT_THROW(runTask(cosmetics.downloadAsset(QStringLiteral("w"), QStringLiteral("full"))), HttpTransportError);
    EXPECT_THROW(runTask(feed.asset(QString::fromStdString(name))), HttpTransportError);
}
