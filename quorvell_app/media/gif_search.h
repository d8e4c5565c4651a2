#pragma once

// GIF search: one page of search or trending results from the GIF service,
// the query plan that turns Russian queries into service searches, and the
// record of recently sent GIFs. The service's address and key are
// configuration, empty by default: the picker then says the service is not
// configured and nothing is sent anywhere.

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace quorvell {

struct GifServiceConfig {
    QUrl apiBase; // https only, except for tests that allow loopback
    QString apiKey;
    bool allowPlainHttpForTests = false;
    bool configured() const { return !apiKey.trimmed().isEmpty() && apiBase.isValid() && !apiBase.host().isEmpty(); }
};

struct GifItem {
    QString previewUrl;
    QString fullUrl;
    bool operator==(const GifItem&) const = default;
};

struct GifPage {
    bool failed = false;
    std::vector<GifItem> items;
    int64_t count = 0;
    bool hasMore = false;
    static GifPage failedPage() { return GifPage{true, {}, 0, false}; }
};

struct GifQueryAttempt {
    QString query;
    QString lang;
    bool operator==(const GifQueryAttempt&) const = default;
    QString toText() const
    {
        return QStringLiteral("GifQueryAttempt(") + query + QStringLiteral(", ") + lang + QLatin1Char(')');
    }
};

struct RecentGif {
    QString previewUrl;
    QString fullUrl;
    bool operator==(const RecentGif&) const = default;
};

inline constexpr int kGifPageSize = 30;
inline constexpr int kGifTimeoutMs = 8'000;
inline constexpr int kRecentGifsMax = 8;

QCoro::Task<GifPage> fetchGifPage(GifServiceConfig config, int64_t offset, std::optional<QString> query,
    QString lang = QStringLiteral("en"), QNetworkAccessManager* network = nullptr);
GifPage parseGifPage(const QByteArray& body, int64_t offset);

std::vector<GifQueryAttempt> gifQueryPlan(const QString& text);
bool gifQueryLooksCyrillic(const QString& text);
std::optional<QString> gifEnglishTermFor(const QString& text);
QString gifTransliterate(const QString& text);

QString encodeRecentGifs(const std::vector<RecentGif>& list);
std::vector<RecentGif> decodeRecentGifs(const std::optional<QString>& stored);
std::vector<RecentGif> withRecentGif(const std::vector<RecentGif>& list, const RecentGif& gif);
QString recentGifsKvKey(const QString& profileId);

} // namespace quorvell
