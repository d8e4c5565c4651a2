#include "support/fakes/signed_request_check.h"

#include "core/base64.h"
#include "crypto/primitives.h"

#include <cstdlib>

namespace quorvell::test {

std::string checkEd25519Signature(
    const QByteArray& identityPub, const std::string& text, int64_t ts, const std::string& sigB64, int64_t nowMs)
{
    const auto sig = b64Decode(QString::fromStdString(sigB64));
    if (identityPub.size() != 32 || !sig
        || !crypto::ed25519Verify(identityPub, QByteArray::fromStdString(text), *sig)) {
        return "bad_signature";
    }
    if (std::llabs(ts - nowMs) > kSignedRequestSkewLimitMs) {
        return "clock_skew";
    }
    return {};
}

std::string checkSignedHeaders(const testsrv::RecordedRequest& req, const std::string& textWithoutStamp,
    const QByteArray& identityPub, int64_t nowMs)
{
    const std::string tsText = req.header("x-quorvell-ts-ms");
    const std::string nonce = req.header("x-quorvell-nonce-b64");
    if (tsText.empty() || nonce.size() != 24 || tsText.find_first_not_of("0123456789") != std::string::npos) {
        return "bad_signature";
    }
    return checkEd25519Signature(identityPub, textWithoutStamp + "ts_ms=" + tsText + "\nnonce_b64=" + nonce + "\n",
        std::stoll(tsText), req.header("x-quorvell-signature-b64"), nowMs);
}

} // namespace quorvell::test
