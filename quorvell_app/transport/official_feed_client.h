#pragma once

// The official announcements feed: pages of signed posts (the official
// channel verifies each post's own signature) and content-addressed assets
// whose SHA-256 must equal their name.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvell {

class ResilientHttpClient;
class RuntimeContext;

struct OfficialFeedPost {
    QString raw;
    int64_t seq = 0;
    QString sig;
};

struct OfficialFeedPage {
    int64_t lastSeq = 0;
    std::vector<OfficialFeedPost> posts; // in the server's order
};

// "official feed http 503", "official feed: bad body".
class OfficialFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OfficialFeedClient {
public:
    static constexpr int64_t kPageTimeoutMs = 20'000;
    static constexpr int64_t kAssetTimeoutMs = 30'000;

    // baseUrl goes through _normalizeBaseUrl.
    OfficialFeedClient(RuntimeContext& ctx, const QString& baseUrl);
    ~OfficialFeedClient();
    OfficialFeedClient(const OfficialFeedClient&) = delete;
    OfficialFeedClient& operator=(const OfficialFeedClient&) = delete;

    // The posts after `afterSeq` (a negative one asks from 0).
    QCoro::Task<OfficialFeedPage> fetch(int64_t afterSeq);
    // The asset, or none when the answer is not 200 or its hash is not its name.
    QCoro::Task<std::optional<QByteArray>> asset(QString name);
    void close();

private:
    QUrl _baseUrl;
    std::unique_ptr<ResilientHttpClient> _http;
};

} // namespace quorvell
