// The response-signature header and the HTTP date on arbitrary bytes: the
// first line is the "x-quorvell-resp-sig" header (and a "date" header), the
// rest the body. A check answers an outcome and never throws; without the
// signing key nothing made up may pass as signed.

#include "transport/response_signature.h"
#include "transport/server_clock.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype lineEnd = bytes.indexOf('\n');
    const QByteArray header = lineEnd < 0 ? bytes : bytes.left(lineEnd);
    const QByteArray body = lineEnd < 0 ? QByteArray() : bytes.mid(lineEnd + 1);
    const QString target = QString::fromUtf8(body.left(256));

    (void)parseHttpDateMs(QString::fromLatin1(header));
    (void)responseSignedPath(target);
    (void)relayResponseSignedPath("GET", target);
    (void)ResponseAuthStats::routeKind(target);
    (void)responseSignedTarget(QUrl(target));
    const ResponseAuthOutcome outcome = verifyResponseSignature(
        body, header, "GET", QStringLiteral("bm9uY2Vub25jZW5vbmNlMQ=="), 200, QStringLiteral("/v1/config"));
    if (outcome == ResponseAuthOutcome::ok) {
        __builtin_trap();
    }
    (void)verifyResponseSignature(body, header, "GET", QString(), 200, QString(), TrustedResponseKeys{});
    return 0;
}
