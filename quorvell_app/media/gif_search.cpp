#include "media/gif_search.h"

#include "core/json.h"
#include "media/gif_tables_p.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

#include <qcoro/qcorosignal.h>

#include <chrono>
#include <memory>

namespace quorvell {

namespace {

QString gifNormalize(const QString& text)
{
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    QString t = text.trimmed().toLower();
    t.replace(QChar(0x0451), QChar(0x0435));
    t.replace(kSpaces, QStringLiteral(" "));
    return t;
}

bool usableUrl(const QString& url)
{
    const QString t = url.trimmed();
    return !t.isEmpty() && t.size() <= 2048 && t.startsWith(QStringLiteral("https://"));
}

std::optional<QString> urlOf(const Json& images, const char* rendition)
{
    const Json* r = json::member(images, rendition);
    if (!r || !r->is_object()) {
        return std::nullopt;
    }
    const Json* url = json::member(*r, "url");
    if (!url || !url->is_string() || url->get<std::string>().empty()) {
        return std::nullopt;
    }
    return QString::fromStdString(url->get<std::string>());
}

std::optional<QString> firstUrl(const Json& images, std::initializer_list<const char*> renditions)
{
    for (const char* r : renditions) {
        if (auto u = urlOf(images, r)) {
            return u;
        }
    }
    return std::nullopt;
}

} // namespace

GifPage parseGifPage(const QByteArray& body, int64_t offset)
{
    const auto root = parseJsonObject(body);
    if (!root) {
        return GifPage::failedPage();
    }
    GifPage page;
    size_t raw = 0;
    if (const Json* data = json::member(*root, "data")) {
        if (!data->is_array()) {
            return GifPage::failedPage();
        }
        raw = data->size();
        for (const Json& element : *data) {
            if (!element.is_object()) {
                continue;
            }
            const Json* images = json::member(element, "images");
            if (!images || !images->is_object()) {
                continue;
            }
            const auto preview
                = firstUrl(*images, {"fixed_width_downsampled", "fixed_width_small", "preview_gif", "fixed_width"});
            const auto full = firstUrl(*images, {"downsized_medium", "downsized", "original", "fixed_width"});
            if (preview && full) {
                page.items.push_back({*preview, *full});
            }
        }
    }
    std::optional<int64_t> total;
    std::optional<int64_t> count;
    if (const Json* pagination = json::member(*root, "pagination"); pagination && pagination->is_object()) {
        for (auto [key, target] : {std::pair{"total_count", &total}, {"count", &count}}) {
            if (const Json* v = json::member(*pagination, key)) {
                if (!v->is_number()) {
                    return GifPage::failedPage();
                }
                *target = json::truncatedInt(*v);
            }
        }
    }
    page.count = count.value_or(static_cast<int64_t>(raw));
    page.hasMore = total && *total >= 1 ? offset + page.count < *total : raw >= static_cast<size_t>(kGifPageSize);
    return page;
}

QCoro::Task<GifPage> fetchGifPage(
    GifServiceConfig config, int64_t offset, std::optional<QString> query, QString lang, QNetworkAccessManager* network)
{
    if (!config.configured()) {
        co_return GifPage::failedPage();
    }
    if (config.apiBase.scheme() != QStringLiteral("https") && !config.allowPlainHttpForTests) {
        co_return GifPage::failedPage();
    }
    const QString q = query.value_or(QString()).trimmed();
    QUrl url = config.apiBase;
    QString base = url.path();
    if (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    url.setPath(base + (q.isEmpty() ? QStringLiteral("/v1/gifs/trending") : QStringLiteral("/v1/gifs/search")));
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("api_key"), config.apiKey);
    params.addQueryItem(QStringLiteral("limit"), QString::number(kGifPageSize));
    if (offset > 0) {
        params.addQueryItem(QStringLiteral("offset"), QString::number(offset));
    }
    params.addQueryItem(QStringLiteral("rating"), QStringLiteral("pg-13"));
    params.addQueryItem(QStringLiteral("lang"), lang);
    if (!q.isEmpty()) {
        params.addQueryItem(QStringLiteral("q"), q);
    }
    url.setQuery(params.query(QUrl::FullyEncoded), QUrl::StrictMode);

    std::unique_ptr<QNetworkAccessManager> own;
    if (!network) {
        own = std::make_unique<QNetworkAccessManager>();
        network = own.get();
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        network->get(request), [](QNetworkReply* r) { r->deleteLater(); });
    QNetworkReply* raw = reply.get();
    if (!raw->isFinished()) {
        const auto done = co_await qCoro(raw, &QNetworkReply::finished, std::chrono::milliseconds(kGifTimeoutMs));
        if (!done) {
            raw->abort();
            co_return GifPage::failedPage();
        }
    }
    if (raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        co_return GifPage::failedPage();
    }
    co_return parseGifPage(raw->readAll(), offset);
}

bool gifQueryLooksCyrillic(const QString& text)
{
    return std::any_of(
        text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x04FF; });
}

std::optional<QString> gifEnglishTermFor(const QString& text)
{
    const QString t = gifNormalize(text);
    if (t.isEmpty()) {
        return std::nullopt;
    }
    auto phrase = [](const QString& key) -> std::optional<QString> {
        for (const auto& [k, term] : gif_tables::kPhrases) {
            if (key == QString::fromUtf16(k)) {
                return QString::fromUtf8(term);
            }
        }
        return std::nullopt;
    };
    if (auto whole = phrase(t)) {
        return whole;
    }
    const QStringList words = t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& w : words) {
        if (auto hit = phrase(w)) {
            return hit;
        }
    }
    for (const QString& w : words) {
        for (const auto& [stem, term] : gif_tables::kStems) {
            if (w.startsWith(QString::fromUtf16(stem))) {
                return QString::fromUtf8(term);
            }
        }
    }
    return std::nullopt;
}

QString gifTransliterate(const QString& text)
{
    const QString t = gifNormalize(text);
    QString out;
    for (const QChar c : t) {
        bool replaced = false;
        for (const auto& [letter, latin] : gif_tables::kTranslit) {
            if (c.unicode() == letter) {
                out += QString::fromLatin1(latin);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += c;
        }
    }
    return out.trimmed();
}

std::vector<GifQueryAttempt> gifQueryPlan(const QString& raw)
{
    const QString text = gifNormalize(raw);
    std::vector<GifQueryAttempt> plan;
    auto add = [&plan](const QString& query, const char* lang) {
        const GifQueryAttempt attempt{query.trimmed(), QString::fromLatin1(lang)};
        if (attempt.query.isEmpty() || plan.size() >= 2 || std::find(plan.begin(), plan.end(), attempt) != plan.end()) {
            return;
        }
        plan.push_back(attempt);
    };
    if (text.isEmpty()) {
        return plan;
    }
    if (!gifQueryLooksCyrillic(text)) {
        add(text, "en");
        return plan;
    }
    if (const auto term = gifEnglishTermFor(text)) {
        add(*term, "en");
        add(text, "ru");
    } else {
        add(text, "ru");
        add(gifTransliterate(text), "en");
    }
    return plan;
}

QString encodeRecentGifs(const std::vector<RecentGif>& list)
{
    Json array = Json::array();
    for (const auto& g : list) {
        if (array.size() >= static_cast<size_t>(kRecentGifsMax)) {
            break;
        }
        if (usableUrl(g.previewUrl) && usableUrl(g.fullUrl)) {
            Json o = Json::object();
            o["p"] = g.previewUrl.trimmed().toStdString();
            o["f"] = g.fullUrl.trimmed().toStdString();
            array.push_back(o);
        }
    }
    return QString::fromStdString(dumpJson(array));
}

std::vector<RecentGif> decodeRecentGifs(const std::optional<QString>& stored)
{
    if (!stored || stored->trimmed().isEmpty()) {
        return {};
    }
    const auto root = parseJson(stored->trimmed().toUtf8());
    if (!root || !root->is_array()) {
        return {};
    }
    std::vector<RecentGif> out;
    for (const Json& element : *root) {
        if (out.size() >= static_cast<size_t>(kRecentGifsMax)) {
            break;
        }
        if (!element.is_object()) {
            continue;
        }
        QString fields[2];
        const char* keys[2] = {"p", "f"};
        for (int i = 0; i < 2; ++i) {
            if (const Json* v = json::member(element, keys[i])) {
                if (!v->is_string()) {
                    return {}; // a record of the wrong shape counts as empty
                }
                fields[i] = QString::fromStdString(v->get<std::string>());
            }
        }
        if (!usableUrl(fields[0]) || !usableUrl(fields[1])) {
            continue;
        }
        const RecentGif gif{fields[0].trimmed(), fields[1].trimmed()};
        if (std::find(out.begin(), out.end(), gif) == out.end()) {
            out.push_back(gif);
        }
    }
    return out;
}

std::vector<RecentGif> withRecentGif(const std::vector<RecentGif>& list, const RecentGif& gif)
{
    if (!usableUrl(gif.previewUrl) || !usableUrl(gif.fullUrl)) {
        return list;
    }
    std::vector<RecentGif> out{{gif.previewUrl.trimmed(), gif.fullUrl.trimmed()}};
    for (const auto& old : list) {
        if (out.size() >= static_cast<size_t>(kRecentGifsMax)) {
            break;
        }
        if (old.fullUrl.trimmed() == out.front().fullUrl || !usableUrl(old.previewUrl) || !usableUrl(old.fullUrl)) {
            continue;
        }
        out.push_back(old);
    }
    return out;
}

QString recentGifsKvKey(const QString& profileId)
{
    return QStringLiteral("gifrec:") + profileId.trimmed();
}

} // namespace quorvell
