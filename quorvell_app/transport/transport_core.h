#pragma once

// The transport proxy library's eight C functions, found by name among the
// symbols already in the running process (the host program links the
// library; no file is opened by path). Every text the library returns is
// copied and released with its own brisolt_string_free; every buffer handed
// to it lives only for the call.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace quorvell {

struct TransportStarted {
    uint16_t port = 0;
    QString token;
};

// A library call that answered with a non-zero code.
class TransportCoreException : public std::runtime_error {
public:
    TransportCoreException(int32_t code, QString operation);
    int32_t code() const { return _code; }
    const QString& operation() const { return _operation; }
    QString text() const { return QString::fromUtf8(what()); }

private:
    int32_t _code;
    QString _operation;
};

class TransportCore {
public:
    // Name -> address in the running process (nullptr when absent).
    using SymbolLookup = std::function<void*(const char*)>;

    struct VerifyResult {
        int32_t code = 0;
        std::optional<QString> listJson; // when accepted and the library wrote one
    };

    // Binds all eight functions from the process's own symbols; none when
    // any is missing (the application then runs without the proxy).
    static std::optional<TransportCore> tryLoad();
    static std::optional<TransportCore> tryLoad(const SymbolLookup& lookup);

    QString version() const;
    // Throws TransportCoreException(code, "start") for a non-zero code.
    TransportStarted start(const QString& policyJson) const;
    // Throws TransportCoreException(code, "update") for a non-zero code.
    void update(const QString& policyJson) const;
    // None when the library answers null (not running).
    std::optional<QString> statusJson() const;
    bool stop() const;
    VerifyResult verifyEndpoints(
        int64_t currentIssuedAtMs, int64_t nowMs, const QString& signedDocument, const QString& publicKeyB64) const;
    // brisolt_set_network is bound (all eight must be there) but never called.

    // Copies a library-owned text and releases it (null: empty).
    QString _take(char* text) const;

private:
    using VersionFn = char* (*)();
    using StringFreeFn = void (*)(char*);
    using StartFn = int32_t (*)(const char*, uint16_t*, char**);
    using UpdateFn = int32_t (*)(const char*);
    using SetNetworkFn = int32_t (*)(const char*);
    using StatusFn = char* (*)();
    using StopFn = int32_t (*)();
    using VerifyFn = int32_t (*)(const char*, const char*, int64_t, int64_t, char**);

    TransportCore() = default;

    VersionFn _version = nullptr;
    StringFreeFn _stringFree = nullptr;
    StartFn _start = nullptr;
    UpdateFn _update = nullptr;
    SetNetworkFn _setNetwork = nullptr;
    StatusFn _statusJson = nullptr;
    StopFn _stop = nullptr;
    VerifyFn _verify = nullptr;
};

} // namespace quorvell
