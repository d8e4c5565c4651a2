#include "transport/transport_core.h"

#include <QByteArray>

#include <dlfcn.h>

namespace quorvell {

namespace {

template <class Fn> bool bind(const TransportCore::SymbolLookup& lookup, const char* name, Fn& out)
{
    out = reinterpret_cast<Fn>(lookup(name));
    return out != nullptr;
}

// Releases a library-owned text when the scope ends, also on a throw.
struct Released {
    char* text;
    void (*release)(char*);
    ~Released()
    {
        if (text != nullptr) {
            release(text);
        }
    }
};

} // namespace

TransportCoreException::TransportCoreException(int32_t code, QString operation)
    : std::runtime_error(QStringLiteral("TransportCoreException(%1, code %2)").arg(operation).arg(code).toStdString())
    , _code(code)
    , _operation(std::move(operation))
{
}

std::optional<TransportCore> TransportCore::tryLoad()
{
    return tryLoad([](const char* name) { return ::dlsym(RTLD_DEFAULT, name); });
}

std::optional<TransportCore> TransportCore::tryLoad(const SymbolLookup& lookup)
{
    TransportCore core;
    const bool all = bind(lookup, "brisolt_version", core._version)
        && bind(lookup, "brisolt_string_free", core._stringFree) && bind(lookup, "brisolt_start", core._start)
        && bind(lookup, "brisolt_update", core._update) && bind(lookup, "brisolt_set_network", core._setNetwork)
        && bind(lookup, "brisolt_status_json", core._statusJson) && bind(lookup, "brisolt_stop", core._stop)
        && bind(lookup, "brisolt_endpoints_verify", core._verify);
    if (!all) {
        return std::nullopt;
    }
    return core;
}

QString TransportCore::_take(char* text) const
{
    if (text == nullptr) {
        return {};
    }
    const Released guard{text, _stringFree};
    return QString::fromUtf8(text);
}

QString TransportCore::version() const
{
    return _take(_version());
}

TransportStarted TransportCore::start(const QString& policyJson) const
{
    const QByteArray policy = policyJson.toUtf8(); // zero-terminated, freed when the call returns
    uint16_t port = 0;
    char* token = nullptr;
    const int32_t code = _start(policy.constData(), &port, &token);
    QString tokenText = _take(token);
    if (code != 0) {
        throw TransportCoreException(code, QStringLiteral("start"));
    }
    return {port, std::move(tokenText)};
}

void TransportCore::update(const QString& policyJson) const
{
    const QByteArray policy = policyJson.toUtf8();
    const int32_t code = _update(policy.constData());
    if (code != 0) {
        throw TransportCoreException(code, QStringLiteral("update"));
    }
}

std::optional<QString> TransportCore::statusJson() const
{
    char* text = _statusJson();
    if (text == nullptr) {
        return std::nullopt;
    }
    return _take(text);
}

bool TransportCore::stop() const
{
    return _stop() == 0;
}

TransportCore::VerifyResult TransportCore::verifyEndpoints(
    int64_t currentIssuedAtMs, int64_t nowMs, const QString& signedDocument, const QString& publicKeyB64) const
{
    const QByteArray doc = signedDocument.toUtf8();
    const QByteArray key = publicKeyB64.toUtf8();
    char* list = nullptr;
    VerifyResult result;
    result.code = _verify(doc.constData(), key.constData(), nowMs, currentIssuedAtMs, &list);
    const bool wrote = list != nullptr;
    QString listText = _take(list);
    if (result.code == 0 && wrote) {
        result.listJson = std::move(listText);
    }
    return result;
}

} // namespace quorvell
