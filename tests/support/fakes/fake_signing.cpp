#include "support/fakes/fake_signing.h"

#include "core/base64.h"

#include <QDateTime>

#include <chrono>

namespace quorvell::test {

std::string httpDateText(int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(u"ddd, dd MMM yyyy hh:mm:ss 'GMT'").toStdString();
}

std::string sha256B64Text(const std::string& text)
{
    return b64Encode(crypto::sha256(QByteArray::fromStdString(text))).toStdString();
}

std::string jsonText(const nlohmann::ordered_json& object, const char* key)
{
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t FakeClock::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + offsetMs.load();
}

ResponseSigner::ResponseSigner(const FakeClock& clock, std::string kid)
    : _clock(clock)
    , _kid(std::move(kid))
    , _key(crypto::ed25519Generate())
{
}

std::map<QString, QString> ResponseSigner::publicKeys() const
{
    return {{QString::fromStdString(_kid), b64Encode(_key.publicKey)}};
}

testsrv::Response ResponseSigner::answer(
    const testsrv::RecordedRequest& req, int status, const nlohmann::ordered_json& body, bool sign) const
{
    testsrv::Response r = testsrv::Response::text(status, body.dump());
    r.headers.push_back({"content-type", "application/json"});
    finish(req, r, sign);
    return r;
}

void ResponseSigner::finish(const testsrv::RecordedRequest& req, testsrv::Response& r, bool sign) const
{
    const int64_t ts = _clock.nowMs();
    r.headers.push_back({"date", httpDateText(ts)});
    if (!sign || !req.hasHeader("x-quorvell-resp-nonce")) {
        return;
    }
    const std::string text = "QUORVELL-RESP-V1\nkid=" + _kid + "\nmethod=" + req.method + "\npath=" + req.target
        + "\nnonce=" + req.header("x-quorvell-resp-nonce") + "\nts_ms=" + std::to_string(ts)
        + "\nstatus=" + std::to_string(r.status) + "\nbody_sha256_b64=" + sha256B64Text(r.body) + "\n";
    const QByteArray sig = crypto::ed25519Sign(_key, QByteArray::fromStdString(text));
    r.headers.push_back({"x-quorvell-resp-sig",
        "v1;kid=" + _kid + ";ts=" + std::to_string(ts) + ";sig=" + b64Encode(sig).toStdString()});
}

} // namespace quorvell::test
