#pragma once

// A blob server for tests, on the loopback kit. It keeps blobs and upload
// sessions in memory and checks what the client really sends: a signed
// request's canonical text is rebuilt from the request's own fields and its
// signature verified with the device's identity key; body, chunk and
// access-token hashes must match the bytes; a chunk must start at the
// session's offset (409 with the server's offset otherwise). Faults can be
// scripted for the next chunk uploads and downloads.

#include "servers/loopback_server.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvell::test {

class FakeBlobServer {
public:
    // What the next chunk upload meets (one entry per request, in order).
    enum class PutFault {
        none,
        status503,
        status413,
        conflictSameOffset, // 409 naming the offset the chunk was sent at
        conflictOutOfRange, // 409 naming an offset past the end
        conflictNoOffset, // 409 without an offset
        acceptHalfThenClose, // keeps the first half of the chunk, then drops the answer midway
        sessionGone, // the session disappears before this chunk
    };
    // What the next download meets.
    enum class GetFault {
        none,
        closeHalf, // announces the whole (remaining) body, sends half, closes
        stallHalf, // the same, then holds the connection silent
        ignoreRange, // answers 200 with the whole blob even when a range is asked
        rangeNotSatisfiable, // 416 to a ranged request
    };

    FakeBlobServer();
    ~FakeBlobServer();

    testsrv::LoopbackServer& http() { return _server; }
    std::string baseUrl() const { return _server.baseUrl(); }

    // Signed requests from this device are verified with this key; from an
    // unknown device they are refused (401, "unknown_device").
    void addDevice(const std::string& deviceId, const QByteArray& identityPub);
    // A blob the client can download; its access token in standard base64.
    void putBlob(const std::string& blobId, const std::string& bytes, const std::string& tokenB64);
    std::optional<std::string> blob(const std::string& blobId) const;

    void scriptPuts(std::vector<PutFault> faults);
    void scriptGets(std::vector<GetFault> faults);

    std::atomic<bool> sessionsSupported{true};
    // Off: finished uploads are checked and answered but their bytes dropped.
    std::atomic<bool> keepUploads{true};
    // "max_chunk_bytes" of new sessions; 0: not named.
    std::atomic<int64_t> maxChunkBytes{0};

    struct Chunk {
        std::string sessionId;
        int64_t offset = 0;
        size_t length = 0;
    };
    // Every chunk request that reached the session handler, in order.
    std::vector<Chunk> chunks() const;
    size_t sessionsOpened() const;
    // Why requests were refused ("bad_signature", "body_hash", ...), in order.
    std::vector<std::string> refusals() const;

private:
    struct Blob {
        std::string bytes;
        std::string tokenHashB64;
    };
    struct Session {
        int64_t length = 0;
        std::string bodyHashB64;
        std::string tokenHashB64;
        int64_t ttlSeconds = 0;
        std::string bytes; // received so far
    };

    // Empty when unsigned, or signed and valid; else the refusal reason.
    std::string checkSignature(const testsrv::RecordedRequest& req, const std::string& textWithoutStamp);
    testsrv::Response refuse(int status, const std::string& why);
    testsrv::Response upload(const testsrv::RecordedRequest& req);
    testsrv::Response openSession(const testsrv::RecordedRequest& req);
    testsrv::Response put(const std::string& sessionId, const testsrv::RecordedRequest& req);
    testsrv::Response status(const std::string& sessionId, const testsrv::RecordedRequest& req);
    testsrv::Response download(const std::string& blobId, const testsrv::RecordedRequest& req);
    // Routes for a new session id / blob id.
    void routeSession(const std::string& sessionId);
    void routeBlob(const std::string& blobId);
    std::string store(std::string bytes, std::string tokenHashB64);

    testsrv::LoopbackServer _server;
    mutable std::mutex _mutex;
    std::map<std::string, QByteArray> _devices;
    std::map<std::string, Blob> _blobs;
    std::map<std::string, Session> _sessions;
    std::deque<PutFault> _putFaults;
    std::deque<GetFault> _getFaults;
    std::vector<Chunk> _chunks;
    std::vector<std::string> _refusals;
    size_t _sessionsOpened = 0;
    int _nextId = 1;
};

} // namespace quorvell::test
