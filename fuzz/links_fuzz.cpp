// Scanned codes and pasted texts through the contact-code reader and the
// profile share link reader: neither ever fails, whatever the text.

#include "security/qr_payload.h"

#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QrPayload payload = QrPayload::tryParse(text);
    (void)payload.isEmpty();
    (void)tryParseProfileShareUri(QUrl(text.trimmed()));
    (void)tryParseProfileShareUri(QUrl(text, QUrl::StrictMode));
    return 0;
}
