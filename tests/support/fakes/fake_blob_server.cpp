#include "support/fakes/fake_blob_server.h"

#include "support/fakes/fake_signing.h"
#include "support/fakes/signed_request_check.h"

#include "core/base64.h"

#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace quorvell::test {

using testsrv::RecordedRequest;
using testsrv::Response;

namespace {

std::string encodedSegment(const std::string& id)
{
    return QUrl::toPercentEncoding(QString::fromStdString(id)).toStdString();
}

int64_t queryInt(const RecordedRequest& req, const char* name)
{
    const auto q = req.target.find('?');
    if (q == std::string::npos) {
        return -1;
    }
    const QUrlQuery query(QString::fromStdString(req.target.substr(q + 1)));
    bool ok = false;
    const int64_t v = query.queryItemValue(QString::fromLatin1(name)).toLongLong(&ok);
    return ok ? v : -1;
}

Response json(int status, const nlohmann::ordered_json& body)
{
    Response r = Response::text(status, body.dump());
    r.headers.push_back({"content-type", "application/json"});
    return r;
}

} // namespace

FakeBlobServer::FakeBlobServer()
{
    _server.route("POST", "/v1/blob/upload", [this](const RecordedRequest& req) { return upload(req); });
    _server.route("POST", "/v1/blob/upload/session", [this](const RecordedRequest& req) { return openSession(req); });
}

FakeBlobServer::~FakeBlobServer()
{
    _server.stop();
}

void FakeBlobServer::addDevice(const std::string& deviceId, const QByteArray& identityPub)
{
    std::lock_guard lock(_mutex);
    _devices[deviceId] = identityPub;
}

void FakeBlobServer::putBlob(const std::string& blobId, const std::string& bytes, const std::string& tokenB64)
{
    const auto token = b64Decode(tokenB64);
    {
        std::lock_guard lock(_mutex);
        _blobs[blobId] = Blob{bytes, token ? sha256B64Text(token->toStdString()) : std::string()};
    }
    routeBlob(blobId);
}

std::optional<std::string> FakeBlobServer::blob(const std::string& blobId) const
{
    std::lock_guard lock(_mutex);
    const auto it = _blobs.find(blobId);
    return it == _blobs.end() ? std::nullopt : std::optional<std::string>(it->second.bytes);
}

void FakeBlobServer::scriptPuts(std::vector<PutFault> faults)
{
    std::lock_guard lock(_mutex);
    _putFaults.assign(faults.begin(), faults.end());
}

void FakeBlobServer::scriptGets(std::vector<GetFault> faults)
{
    std::lock_guard lock(_mutex);
    _getFaults.assign(faults.begin(), faults.end());
}

std::vector<FakeBlobServer::Chunk> FakeBlobServer::chunks() const
{
    std::lock_guard lock(_mutex);
    return _chunks;
}

size_t FakeBlobServer::sessionsOpened() const
{
    std::lock_guard lock(_mutex);
    return _sessionsOpened;
}

std::vector<std::string> FakeBlobServer::refusals() const
{
    std::lock_guard lock(_mutex);
    return _refusals;
}

Response FakeBlobServer::refuse(int status, const std::string& why)
{
    std::lock_guard lock(_mutex);
    _refusals.push_back(why);
    return Response::text(status, why);
}

std::string FakeBlobServer::checkSignature(const RecordedRequest& req, const std::string& textWithoutStamp)
{
    const bool any = req.hasHeader("x-quorvell-device-id") || req.hasHeader("x-quorvell-ts-ms")
        || req.hasHeader("x-quorvell-nonce-b64") || req.hasHeader("x-quorvell-signature-b64");
    if (!any) {
        return {};
    }
    const std::string device = req.header("x-quorvell-device-id");
    QByteArray pub;
    {
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(device);
        if (it == _devices.end()) {
            return "unknown_device";
        }
        pub = it->second;
    }
    // The blob endpoints take the signing time as given (no skew check).
    const std::string ts = req.header("x-quorvell-ts-ms");
    const int64_t at
        = !ts.empty() && ts.size() < 19 && ts.find_first_not_of("0123456789") == std::string::npos ? std::stoll(ts) : 0;
    return checkSignedHeaders(req, textWithoutStamp, pub, at);
}

std::string FakeBlobServer::store(std::string bytes, std::string tokenHashB64)
{
    std::string id;
    {
        std::lock_guard lock(_mutex);
        id = "blob-" + std::to_string(_nextId++);
        if (!keepUploads) {
            bytes.clear();
            bytes.shrink_to_fit();
        }
        _blobs[id] = Blob{std::move(bytes), std::move(tokenHashB64)};
    }
    routeBlob(id);
    return id;
}

Response FakeBlobServer::upload(const RecordedRequest& req)
{
    const int64_t ttl = queryInt(req, "ttl_seconds");
    const std::string bodyHash = req.header("x-quorvell-body-sha256-b64");
    const std::string tokenHash = req.header("x-quorvell-blob-access-token-sha256-b64");
    const std::string why = checkSignature(req,
        "QUORVELL-RELAY-HTTP-BLOB-UPLOAD-V1\ndevice_id=" + req.header("x-quorvell-device-id") + "\nttl_seconds="
            + std::to_string(ttl) + "\nbody_sha256_b64=" + bodyHash + "\naccess_token_sha256_b64=" + tokenHash + "\n");
    if (!why.empty()) {
        return refuse(401, why);
    }
    if (ttl <= 0 || req.header("content-type") != "application/octet-stream") {
        return refuse(400, "bad_request");
    }
    if (sha256B64Text(req.body) != bodyHash) {
        return refuse(400, "body_hash");
    }
    const size_t size = req.body.size();
    const std::string id = store(req.body, tokenHash);
    return json(200, {{"blob_id", id}, {"size_bytes", size}, {"expires_at_ms", 1'900'000'000'000 + ttl}});
}

Response FakeBlobServer::openSession(const RecordedRequest& req)
{
    if (!sessionsSupported) {
        return Response::text(404, "not found");
    }
    const int64_t ttl = queryInt(req, "ttl_seconds");
    const std::string length = req.header("x-quorvell-upload-length");
    const std::string bodyHash = req.header("x-quorvell-body-sha256-b64");
    const std::string tokenHash = req.header("x-quorvell-blob-access-token-sha256-b64");
    const std::string why = checkSignature(req,
        "QUORVELL-RELAY-HTTP-BLOB-SESSION-CREATE-V1\ndevice_id=" + req.header("x-quorvell-device-id")
            + "\nttl_seconds=" + std::to_string(ttl) + "\nupload_length=" + length + "\nbody_sha256_b64=" + bodyHash
            + "\naccess_token_sha256_b64=" + tokenHash + "\n");
    if (!why.empty()) {
        return refuse(401, why);
    }
    if (ttl <= 0 || length.empty() || !req.body.empty()) {
        return refuse(400, "bad_request");
    }
    std::string id;
    {
        std::lock_guard lock(_mutex);
        id = "sess-" + std::to_string(_nextId++);
        _sessions[id] = Session{std::stoll(length), bodyHash, tokenHash, ttl, {}};
        ++_sessionsOpened;
    }
    routeSession(id);
    nlohmann::ordered_json answer{{"session_id", id}, {"offset", 0}};
    if (maxChunkBytes > 0) {
        answer["max_chunk_bytes"] = maxChunkBytes.load();
    }
    return json(200, answer);
}

Response FakeBlobServer::put(const std::string& sessionId, const RecordedRequest& req)
{
    const std::string offsetText = req.header("x-quorvell-upload-offset");
    const std::string chunkHash = req.header("x-quorvell-chunk-sha256-b64");
    const std::string why = checkSignature(req,
        "QUORVELL-RELAY-HTTP-BLOB-SESSION-PUT-V1\ndevice_id=" + req.header("x-quorvell-device-id")
            + "\nsession_id=" + sessionId + "\noffset=" + offsetText + "\nchunk_sha256_b64=" + chunkHash + "\n");
    if (!why.empty()) {
        return refuse(401, why);
    }
    if (sha256B64Text(req.body) != chunkHash || req.header("content-type") != "application/octet-stream") {
        return refuse(400, "chunk_hash");
    }
    const int64_t offset = std::stoll(offsetText);
    std::unique_lock lock(_mutex);
    _chunks.push_back(Chunk{sessionId, offset, req.body.size()});
    const PutFault fault = _putFaults.empty() ? PutFault::none : _putFaults.front();
    if (!_putFaults.empty()) {
        _putFaults.pop_front();
    }
    if (fault == PutFault::sessionGone) {
        _sessions.erase(sessionId);
    }
    const auto it = _sessions.find(sessionId);
    if (it == _sessions.end()) {
        return Response::text(404, "session gone");
    }
    Session& s = it->second;
    const int64_t held = static_cast<int64_t>(s.bytes.size());
    switch (fault) {
    case PutFault::status503:
        return Response::text(503, "busy");
    case PutFault::status413:
        return Response::text(413, "chunk too large");
    case PutFault::conflictSameOffset:
        return json(409, {{"offset", offset}});
    case PutFault::conflictOutOfRange:
        return json(409, {{"offset", s.length + 1000}});
    case PutFault::conflictNoOffset:
        return Response::text(409, "conflict");
    default:
        break;
    }
    if (offset != held) {
        return json(409, {{"offset", held}});
    }
    if (fault == PutFault::acceptHalfThenClose) {
        s.bytes += req.body.substr(0, req.body.size() / 2);
        return Response::closeMidBody(nlohmann::ordered_json{{"offset", s.bytes.size()}}.dump());
    }
    s.bytes += req.body;
    const int64_t now = static_cast<int64_t>(s.bytes.size());
    if (now < s.length) {
        return json(200, {{"offset", now}, {"complete", false}});
    }
    if (sha256B64Text(s.bytes) != s.bodyHashB64) {
        _sessions.erase(it);
        lock.unlock();
        return refuse(400, "body_hash");
    }
    std::string bytes = std::move(s.bytes);
    const std::string tokenHash = s.tokenHashB64;
    const int64_t ttl = s.ttlSeconds;
    _sessions.erase(it);
    lock.unlock();
    const std::string id = store(std::move(bytes), tokenHash);
    return json(200,
        {{"offset", now}, {"complete", true}, {"blob_id", id}, {"size_bytes", now},
            {"expires_at_ms", 1'900'000'000'000 + ttl}});
}

Response FakeBlobServer::status(const std::string& sessionId, const RecordedRequest& req)
{
    const std::string why = checkSignature(req,
        "QUORVELL-RELAY-HTTP-BLOB-SESSION-STATUS-V1\ndevice_id=" + req.header("x-quorvell-device-id")
            + "\nsession_id=" + sessionId + "\n");
    if (!why.empty()) {
        return refuse(401, why);
    }
    std::lock_guard lock(_mutex);
    const auto it = _sessions.find(sessionId);
    if (it == _sessions.end()) {
        return Response::text(404, "session gone");
    }
    return json(200, {{"offset", it->second.bytes.size()}});
}

Response FakeBlobServer::download(const std::string& blobId, const RecordedRequest& req)
{
    const std::string token = req.header("x-quorvell-blob-access-token-b64");
    const auto raw = b64Decode(token);
    const std::string tokenHash = raw ? sha256B64Text(raw->toStdString()) : std::string();
    const std::string why = checkSignature(req,
        "QUORVELL-RELAY-HTTP-BLOB-GET-V1\ndevice_id=" + req.header("x-quorvell-device-id") + "\nblob_id=" + blobId
            + "\n" + (token.empty() ? std::string() : "access_token_sha256_b64=" + tokenHash + "\n"));
    if (!why.empty()) {
        return refuse(401, why);
    }
    std::unique_lock lock(_mutex);
    const auto it = _blobs.find(blobId);
    if (it == _blobs.end()) {
        return Response::text(404, "no blob");
    }
    if (tokenHash != it->second.tokenHashB64) {
        lock.unlock();
        return refuse(403, "access_token");
    }
    const std::string bytes = it->second.bytes;
    const GetFault fault = _getFaults.empty() ? GetFault::none : _getFaults.front();
    if (!_getFaults.empty()) {
        _getFaults.pop_front();
    }
    lock.unlock();

    const std::string range = req.header("range");
    size_t from = 0;
    if (range.rfind("bytes=", 0) == 0 && fault != GetFault::ignoreRange) {
        if (fault == GetFault::rangeNotSatisfiable) {
            return Response::text(416, "range");
        }
        from = std::stoull(range.substr(6));
        if (from >= bytes.size()) {
            return Response::text(416, "range");
        }
    }
    const std::string body = bytes.substr(from);
    Response r = fault == GetFault::closeHalf ? Response::closeMidBody(body)
        : fault == GetFault::stallHalf        ? Response::stallMidBody(body)
                                              : Response::text(200, body);
    r.headers = {{"content-type", "application/octet-stream"}};
    if (from > 0) {
        r.status = 206;
        r.headers.push_back({"content-range",
            "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) + "/"
                + std::to_string(bytes.size())});
    }
    return r;
}

void FakeBlobServer::routeSession(const std::string& sessionId)
{
    const std::string path = "/v1/blob/upload/session/" + encodedSegment(sessionId);
    _server.route("PUT", path, [this, sessionId](const RecordedRequest& req) { return put(sessionId, req); });
    _server.route("GET", path, [this, sessionId](const RecordedRequest& req) { return status(sessionId, req); });
}

void FakeBlobServer::routeBlob(const std::string& blobId)
{
    _server.route("GET", "/v1/blob/" + encodedSegment(blobId),
        [this, blobId](const RecordedRequest& req) { return download(blobId, req); });
}

} // namespace quorvell::test
