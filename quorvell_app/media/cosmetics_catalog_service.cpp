#include "media/cosmetics_catalog_service.h"

#include "core/diag_log.h"
#include "core/path_provider.h"
#include "core/runtime_context.h"
#include "core/scheduler.h"
#include "security/auth_signer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <set>

namespace quorvell {

namespace {

const QString kCosmeticsArea = QStringLiteral("cosmetics");

class ClientCosmeticsSource final : public CosmeticsSource {
public:
    ClientCosmeticsSource(RuntimeContext& ctx, const QString& baseUrl)
        : _client(ctx, baseUrl)
    {
    }
    QCoro::Task<RemoteCosmeticsManifest> fetchManifest() override { return _client.fetchManifest(); }
    QCoro::Task<QByteArray> downloadAsset(QString itemId, QString variant) override
    {
        return _client.downloadAsset(std::move(itemId), std::move(variant));
    }
    void close() override { _client.close(); }

private:
    CosmeticsCatalogClient _client;
};

std::vector<RemoteCosmeticItem> itemsOfKind(const RemoteCosmeticsManifest& m, const char* kind)
{
    std::vector<RemoteCosmeticItem> out;
    for (const auto& item : m.items) {
        if (item.kind == QLatin1String(kind)) {
            out.push_back(item);
        }
    }
    return out;
}

} // namespace

bool isStaffCoverId(const QString& coverId)
{
    static const std::set<QString> kStaff{"pattern_champagne", "pattern_gems", "pattern_perfume", "pattern_macarons",
        "pattern_watches", "pattern_movement", "pattern_armillary", "pattern_cards", "pattern_gifts"};
    return kStaff.count(coverId) > 0;
}

std::vector<RemoteCosmeticItem> wallpapersOf(const RemoteCosmeticsManifest& manifest)
{
    return itemsOfKind(manifest, "wallpaper");
}

std::vector<RemoteCosmeticItem> iconsOf(const RemoteCosmeticsManifest& manifest)
{
    return itemsOfKind(manifest, "icon");
}

CosmeticsCatalogService::CosmeticsCatalogService(RuntimeContext& ctx, SourceFactory factory)
    : _ctx(ctx)
    , _factory(std::move(factory))
{
    if (!_factory) {
        _factory = [&ctx](const QString& baseUrl) { return std::make_unique<ClientCosmeticsSource>(ctx, baseUrl); };
    }
}

CosmeticsCatalogService::~CosmeticsCatalogService()
{
    _lifetime.expire();
    _waiting.clear();
    if (_source) {
        _source->close();
    }
}

QString CosmeticsCatalogService::_ext(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == fileName.size() - 1) {
        return QStringLiteral(".webp");
    }
    return fileName.mid(dot);
}

void CosmeticsCatalogService::configure(const QString& relayBaseUrl)
{
    if (_baseUrl == relayBaseUrl) {
        return;
    }
    _baseUrl = relayBaseUrl;
    if (_source) {
        _source->close();
        // Work still running on the old client keeps it alive through its
        // own frame; the service only stops handing it out.
        _retired.push_back(std::move(_source));
    }
    _cached.reset();
    _fetchedAtMs = 0;
}

QCoro::Task<RemoteCosmeticsManifest> CosmeticsCatalogService::_fetch(CosmeticsSource* source)
{
    auto alive = _lifetime.token();
    const RemoteCosmeticsManifest m = co_await source->fetchManifest();
    if (alive) {
        _cached = m;
        _fetchedAtMs = _ctx.clock().nowMs();
        _ctx.diag().event(kCosmeticsArea, QStringLiteral("manifest_loaded"),
            {{QStringLiteral("items"), static_cast<int>(m.items.size())},
                {QStringLiteral("icons"), static_cast<int>(iconsOf(m).size())},
                {QStringLiteral("wp"), static_cast<int>(wallpapersOf(m).size())}});
    }
    co_return m;
}

QCoro::Task<RemoteCosmeticsManifest> CosmeticsCatalogService::manifest()
{
    if (!_baseUrl) {
        co_return RemoteCosmeticsManifest{};
    }
    if (_cached && _ctx.clock().nowMs() - _fetchedAtMs < kManifestMaxAgeMs) {
        auto copy = *_cached;
        co_return copy;
    }
    if (_running) {
        auto joined = *_running;
        co_return co_await joined; // a joiner sees the fetch's failure too
    }
    if (!_source) {
        QString base = *_baseUrl;
        _source = _factory(base);
    }
    auto alive = _lifetime.token();
    SharedTask<RemoteCosmeticsManifest> fetch(_fetch(_source.get()));
    _running = fetch;
    fetch.onDone([this, alive, state = fetch.state()] {
        if (alive && _running && _running->state() == state) {
            _running.reset();
        }
    });
    try {
        co_return co_await fetch;
    } catch (...) {
    }
    if (alive && _cached) {
        auto copy = *_cached;
        co_return copy;
    }
    co_return RemoteCosmeticsManifest{};
}

QCoro::Task<std::vector<RemoteCosmeticItem>> CosmeticsCatalogService::wallpapers()
{
    const auto m = co_await manifest();
    auto list = wallpapersOf(m);
    _ctx.diag().event(kCosmeticsArea, QStringLiteral("wallpapers_query"),
        {{QStringLiteral("count"), static_cast<int>(list.size())},
            {QStringLiteral("configured"), _baseUrl.has_value()}});
    co_return list;
}

QCoro::Task<std::vector<RemoteCosmeticItem>> CosmeticsCatalogService::icons()
{
    co_return iconsOf(co_await manifest());
}

QCoro::Task<std::optional<RemoteCosmeticItem>> CosmeticsCatalogService::itemById(QString id)
{
    if (id.isEmpty()) {
        co_return std::nullopt;
    }
    const auto m = co_await manifest();
    for (const auto& item : m.items) {
        if (item.id == id) {
            co_return item;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> CosmeticsCatalogService::thumbFile(RemoteCosmeticItem item)
{
    co_return co_await _ensureAsset(item, QStringLiteral("thumb"));
}

QCoro::Task<std::optional<QString>> CosmeticsCatalogService::fullFile(RemoteCosmeticItem item)
{
    co_return co_await _ensureAsset(item, QStringLiteral("full"));
}

QCoro::Task<std::optional<QString>> CosmeticsCatalogService::_ensureAsset(RemoteCosmeticItem item, QString variant)
{
    std::function<QCoro::Task<std::optional<QString>>()> start
        = [this, item, variant] { return _downloadAndCache(item, variant); };
    co_return co_await _assets.run(item.id + QStringLiteral("__") + variant, start);
}

bool CosmeticsCatalogService::SlotAwaiter::await_ready() const noexcept
{
    if (service->_active < kMaxDownloads) {
        ++service->_active;
        return true;
    }
    return false;
}

void CosmeticsCatalogService::SlotAwaiter::await_suspend(std::coroutine_handle<> h)
{
    service->_waiting.push_back(h);
}

void CosmeticsCatalogService::_releaseDownloadSlot()
{
    if (_waiting.empty()) {
        --_active;
        return;
    }
    const std::coroutine_handle<> next = _waiting.front();
    _waiting.pop_front();
    _ctx.scheduler().post([next] { next.resume(); });
}

QCoro::Task<std::optional<QString>> CosmeticsCatalogService::_downloadAndCache(RemoteCosmeticItem item, QString variant)
{
    if (!_baseUrl) {
        co_return std::nullopt;
    }
    if (!_source) {
        QString base = *_baseUrl;
        _source = _factory(base);
    }
    CosmeticsSource* source = _source.get();
    auto alive = _lifetime.token();
    auto failed = [&](const QString& err) {
        static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
        QString text = err;
        text.replace(kSpaces, QStringLiteral("_"));
        _ctx.diag().event(kCosmeticsArea, QStringLiteral("asset_download_failed"),
            {{QStringLiteral("id"), item.id}, {QStringLiteral("variant"), variant}, {QStringLiteral("err"), text}});
    };
    try {
        const bool thumb = variant == QStringLiteral("thumb");
        const QString kindDir = _ctx.paths().applicationDocumentsDirectory() + QStringLiteral("/cosmetics/")
            + (item.kind == QStringLiteral("wallpaper") ? QStringLiteral("wallpapers") : QStringLiteral("icons"));
        if (!QDir().mkpath(kindDir)) {
            throw std::runtime_error("cannot create the cosmetics folder");
        }
        const QString path = kindDir + QLatin1Char('/') + item.id + QLatin1Char('_') + variant
            + _ext(thumb ? item.thumbFile : item.fullFile);
        const QString expected = thumb ? item.thumbSha256B64 : item.sha256B64;
        const QFileInfo info(path);
        if (info.exists() && info.size() > 0) {
            if (expected.isEmpty()) {
                co_return path;
            }
            QFile existing(path);
            if (existing.open(QIODevice::ReadOnly) && AuthSigner::sha256B64(existing.readAll()) == expected) {
                co_return path;
            }
        }
        co_await SlotAwaiter{this};
        if (!alive) {
            co_return std::nullopt;
        }
        QByteArray bytes;
        std::exception_ptr error;
        try {
            bytes = co_await source->downloadAsset(item.id, variant);
        } catch (...) {
            error = std::current_exception();
        }
        if (!alive) {
            co_return std::nullopt;
        }
        _releaseDownloadSlot();
        if (error) {
            std::rethrow_exception(error);
        }
        if (bytes.isEmpty()) {
            _ctx.diag().event(kCosmeticsArea, QStringLiteral("asset_empty"),
                {{QStringLiteral("id"), item.id}, {QStringLiteral("variant"), variant}});
            co_return std::nullopt;
        }
        if (!expected.isEmpty() && AuthSigner::sha256B64(bytes) != expected) {
            _ctx.diag().event(kCosmeticsArea, QStringLiteral("asset_sha_mismatch"),
                {{QStringLiteral("id"), item.id}, {QStringLiteral("variant"), variant}});
            co_return std::nullopt;
        }
        const QString tmp = path + QStringLiteral(".tmp");
        QFile out(tmp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush()) {
            throw std::runtime_error("cannot write the asset");
        }
        out.close();
        QFile::remove(path);
        if (!QFile::rename(tmp, path)) {
            throw std::runtime_error("cannot move the asset into place");
        }
        co_return path;
    } catch (const std::exception& e) {
        if (alive) {
            failed(QString::fromUtf8(e.what()));
        }
    } catch (...) {
        if (alive) {
            failed(QStringLiteral("unknown"));
        }
    }
    co_return std::nullopt;
}

} // namespace quorvell
