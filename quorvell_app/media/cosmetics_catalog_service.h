#pragma once

// The device side of the relay's signed cosmetics catalog: the manifest,
// kept for six hours, and each wallpaper's or icon's pictures downloaded on
// demand into "cosmetics" under the documents folder, every file checked
// against the manifest's SHA-256 digest (a file that does not match is never
// used and never replaces a good one). At most five downloads at once.

#include "core/async.h"
#include "core/lifetime.h"
#include "media/cache_manager.h"
#include "transport/cosmetics_catalog_client.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvell {

class RuntimeContext;

// What the service needs of the catalog client (tests give their own).
class CosmeticsSource {
public:
    virtual ~CosmeticsSource() = default;
    virtual QCoro::Task<RemoteCosmeticsManifest> fetchManifest() = 0;
    virtual QCoro::Task<QByteArray> downloadAsset(QString itemId, QString variant) = 0;
    virtual void close() = 0;
};

bool isStaffCoverId(const QString& coverId);
std::vector<RemoteCosmeticItem> wallpapersOf(const RemoteCosmeticsManifest& manifest);
std::vector<RemoteCosmeticItem> iconsOf(const RemoteCosmeticsManifest& manifest);

class CosmeticsCatalogService {
public:
    static constexpr int64_t kManifestMaxAgeMs = 21'600'000;
    static constexpr int kMaxDownloads = 5;
    using SourceFactory = std::function<std::unique_ptr<CosmeticsSource>(const QString& baseUrl)>;

    // factory none: the catalog client of the relay.
    explicit CosmeticsCatalogService(RuntimeContext& ctx, SourceFactory factory = nullptr);
    ~CosmeticsCatalogService();

    void configure(const QString& relayBaseUrl);
    QCoro::Task<RemoteCosmeticsManifest> manifest();
    QCoro::Task<std::vector<RemoteCosmeticItem>> wallpapers();
    QCoro::Task<std::vector<RemoteCosmeticItem>> icons();
    QCoro::Task<std::optional<RemoteCosmeticItem>> itemById(QString id);
    QCoro::Task<std::optional<QString>> thumbFile(RemoteCosmeticItem item);
    QCoro::Task<std::optional<QString>> fullFile(RemoteCosmeticItem item);

    static QString _ext(const QString& fileName);
    int activeDownloads() const { return _active; }

    struct SlotAwaiter {
        CosmeticsCatalogService* service;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept { }
    };

private:
    QCoro::Task<RemoteCosmeticsManifest> _fetch(CosmeticsSource* source);
    QCoro::Task<std::optional<QString>> _ensureAsset(RemoteCosmeticItem item, QString variant);
    QCoro::Task<std::optional<QString>> _downloadAndCache(RemoteCosmeticItem item, QString variant);
    void _releaseDownloadSlot();

    RuntimeContext& _ctx;
    SourceFactory _factory;
    std::optional<QString> _baseUrl;
    std::unique_ptr<CosmeticsSource> _source;
    std::vector<std::unique_ptr<CosmeticsSource>> _retired;
    std::optional<RemoteCosmeticsManifest> _cached;
    int64_t _fetchedAtMs = 0;
    std::optional<SharedTask<RemoteCosmeticsManifest>> _running;
    InflightRequests<std::optional<QString>> _assets;
    int _active = 0;
    std::deque<std::coroutine_handle<>> _waiting;
    LifetimeGuard _lifetime;
};

} // namespace quorvell
