// The checks of an inbound prekey handshake on arbitrary input: one JSON
// object is the prekey header (with its "hs_sig_b64") and carries the rest
// of what the check sees (the peer's "known_keys", the "stored_key" it was
// capable with, the "spk_b64" candidate and the two switches). The header reader refuses with
// FormatError only, a header that reads writes back to the same header, and
// the verdict never throws and never rejects with enforcement switched off.

#include "core/base64.h"
#include "core/json.h"
#include "crypto/crypto_errors.h"
#include "ratchet/handshake_signature.h"
#include "ratchet/session_v1.h"
#include "sessions/handshake_auth.h"

#include <cstddef>
#include <cstdint>

namespace {

QString textOf(const quorvell::Json& obj, const char* key)
{
    return QString::fromStdString(quorvell::json::strictString(obj, key).value_or(std::string()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace quorvell;
    const auto input = parseJsonObject(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input) {
        return 0;
    }
    PrekeyHeaderV1 header;
    try {
        header = PrekeyHeaderV1::fromJson(*input);
    } catch (const crypto::FormatError&) {
        return 0;
    }
    const PrekeyHeaderV1 again = PrekeyHeaderV1::fromJson(header.toJson());
    if (again.senderDeviceId != header.senderDeviceId || again.senderEphPubB64 != header.senderEphPubB64
        || again.spkId != header.spkId || again.otkId != header.otkId) {
        __builtin_trap();
    }

    HandshakeAuthVerdict::Facts facts;
    for (const std::string& key : json::lenientStringList(*input, "known_keys")) {
        facts.knownKeys.append(QString::fromStdString(key));
    }
    facts.storedCapableKey = textOf(*input, "stored_key").trimmed();
    facts.requireAllOn = json::lenientBool(*input, "require_all");
    facts.enforceDisabledOn = json::lenientBool(*input, "enforce_disabled");
    // As the session manager reads it: trimmed, a blank one is none.
    std::optional<QString> signature;
    if (const QString sig = textOf(*input, "hs_sig_b64").trimmed(); !sig.isEmpty()) {
        signature = sig;
    }
    HandshakeAuthVerdict verdict = HandshakeAuthVerdict::build(header.senderDeviceId.trimmed(), signature, facts);
    const QByteArray spk = b64Decode(textOf(*input, "spk_b64")).value_or(QByteArray());
    verdict.decide(header, textOf(*input, "own_device_id"), spk);
    if (!verdict.decided || (verdict.rejected && verdict.enforcementOff)) {
        __builtin_trap();
    }
    if (verdict.signerToRemember && verdict.signerToRemember != verdict.expectedKey) {
        __builtin_trap();
    }
    return 0;
}
