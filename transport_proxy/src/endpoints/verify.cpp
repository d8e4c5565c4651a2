#include "endpoints/verify.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace brisolt {
namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

int b64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::string encodeWith(const char* alphabet, const std::uint8_t* data, std::size_t size, bool pad)
{
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (size - i == 1) {
        std::uint32_t n = data[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) {
            out += "==";
        }
    } else if (size - i == 2) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) {
            out += '=';
        }
    }
    return out;
}

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

VerifyResult checkV1(const EndpointList& l)
{
    if (!l.services.empty() || !l.tor_bridges.empty()) {
        return VerifyError{VerifyErrorKind::BadDocument};
    }
    for (const auto& p : l.paths) {
        auto check = [](const auto& m) { return m.keys.has_value() && m.relay.has_value() && m.targets.empty(); };
        if (const auto* m = std::get_if<PathSpec::Mirror>(&p.v); m && !check(*m)) {
            return VerifyError{VerifyErrorKind::BadDocument};
        }
        if (const auto* c = std::get_if<PathSpec::Cdn>(&p.v); c && !check(*c)) {
            return VerifyError{VerifyErrorKind::BadDocument};
        }
    }
    if (!l.logical || l.paths.empty() || l.logical->keys.empty() || l.logical->relay.empty()) {
        return VerifyError{VerifyErrorKind::Incomplete};
    }
    return l;
}

bool mirrorShapeV2(const PathSpec& p)
{
    auto check = [](const auto& m) { return !m.keys.has_value() && !m.relay.has_value() && !m.targets.empty(); };
    if (const auto* m = std::get_if<PathSpec::Mirror>(&p.v)) {
        return check(*m);
    }
    if (const auto* c = std::get_if<PathSpec::Cdn>(&p.v)) {
        return check(*c);
    }
    return true;
}

const std::map<std::string, std::string>* targetsOf(const PathSpec& p)
{
    if (const auto* m = std::get_if<PathSpec::Mirror>(&p.v)) {
        return &m->targets;
    }
    if (const auto* c = std::get_if<PathSpec::Cdn>(&p.v)) {
        return &c->targets;
    }
    return nullptr;
}

VerifyResult checkV2(const EndpointList& l)
{
    if (l.logical) {
        return VerifyError{VerifyErrorKind::BadDocument};
    }
    for (const auto& p : l.paths) {
        if (!mirrorShapeV2(p)) {
            return VerifyError{VerifyErrorKind::BadDocument};
        }
    }
    if (l.paths.empty() || l.services.empty()) {
        return VerifyError{VerifyErrorKind::Incomplete};
    }
    for (const auto& [name, base] : l.services) {
        if (base.empty()) {
            return VerifyError{VerifyErrorKind::Incomplete};
        }
    }
    if (l.services.size() > 16) {
        return VerifyError{VerifyErrorKind::BadServices};
    }
    for (const auto& [name, base] : l.services) {
        if (!is_valid_service_name(name)) {
            return VerifyError{VerifyErrorKind::BadServices};
        }
    }
    for (const auto& p : l.paths) {
        if (const auto* targets = targetsOf(p)) {
            for (const auto& [name, base] : *targets) {
                if (l.services.count(name) == 0 || base.empty()) {
                    return VerifyError{VerifyErrorKind::BadTargets};
                }
            }
        }
    }
    if (l.tor_bridges.size() > 32) {
        return VerifyError{VerifyErrorKind::BadBridges};
    }
    for (const auto& line : l.tor_bridges) {
        if (line.empty() || line.size() > 2048) {
            return VerifyError{VerifyErrorKind::BadBridges};
        }
        for (unsigned char c : line) {
            if (c < 0x20 || c > 0x7E) {
                return VerifyError{VerifyErrorKind::BadBridges};
            }
        }
    }
    return l;
}

} // namespace

std::vector<std::uint8_t> signing_message_for(std::string_view prefix, std::string_view doc)
{
    std::vector<std::uint8_t> out;
    out.reserve(prefix.size() + doc.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), doc.begin(), doc.end());
    return out;
}

std::vector<std::uint8_t> signing_message(std::string_view doc)
{
    return signing_message_for(kSigningPrefixV1, doc);
}

std::vector<std::uint8_t> signing_message_v2(std::string_view doc)
{
    return signing_message_for(kSigningPrefixV2, doc);
}

bool is_valid_service_name(std::string_view name)
{
    if (name.empty() || name.size() > 32 || name.front() == '-') {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> decodeBase64Strict(std::string_view text)
{
    text = trim(text);
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (last && c == '=' && k >= 4 - static_cast<int>(padding)) {
                v[k] = 0;
                continue;
            }
            v[k] = b64Value(c);
            if (v[k] < 0) {
                return std::nullopt;
            }
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (!(last && padding == 2)) {
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        }
        if (!(last && padding >= 1)) {
            out.push_back(static_cast<std::uint8_t>(n));
        }
        if (last && padding == 2 && (v[1] & 0x0F) != 0) {
            return std::nullopt;
        }
        if (last && padding == 1 && (v[2] & 0x03) != 0) {
            return std::nullopt;
        }
    }
    return out;
}

std::string encodeBase64(const std::uint8_t* data, std::size_t size)
{
    return encodeWith(kB64Alphabet, data, size, true);
}

std::string encodeBase64UrlNoPad(const std::uint8_t* data, std::size_t size)
{
    return encodeWith(kB64UrlAlphabet, data, size, false);
}

bool isEd25519Point(const std::uint8_t* key32)
{
    // y is the little-endian value without the top bit; x is recovered from
    // x^2 = (y^2 - 1) / (d*y^2 + 1) mod p, p = 2^255 - 19.
    std::uint8_t be[32];
    for (int i = 0; i < 32; ++i) {
        be[i] = key32[31 - i];
    }
    const bool xSign = (be[0] & 0x80) != 0;
    be[0] &= 0x7F;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) {
        return false;
    }
    BN_CTX_start(ctx.get());
    BIGNUM* p = BN_CTX_get(ctx.get());
    BIGNUM* d = BN_CTX_get(ctx.get());
    BIGNUM* y = BN_CTX_get(ctx.get());
    BIGNUM* y2 = BN_CTX_get(ctx.get());
    BIGNUM* u = BN_CTX_get(ctx.get());
    BIGNUM* v = BN_CTX_get(ctx.get());
    BIGNUM* t = BN_CTX_get(ctx.get());
    BIGNUM* x = BN_CTX_get(ctx.get());
    BIGNUM* e = BN_CTX_get(ctx.get());
    BIGNUM* one = BN_CTX_get(ctx.get());
    bool ok = false;
    do {
        if (e == nullptr) {
            break;
        }
        BN_one(p);
        BN_lshift(p, p, 255);
        BN_sub_word(p, 19);
        // d = -121665 / 121666 mod p
        BN_set_word(t, 121666);
        if (BN_mod_inverse(t, t, p, ctx.get()) == nullptr) {
            break;
        }
        BN_set_word(d, 121665);
        BN_sub(d, p, d);
        BN_mod_mul(d, d, t, p, ctx.get());

        BN_bin2bn(be, 32, y);
        if (BN_cmp(y, p) >= 0) {
            break;
        }
        BN_one(one);
        BN_mod_sqr(y2, y, p, ctx.get());
        BN_mod_sub(u, y2, one, p, ctx.get());
        BN_mod_mul(v, d, y2, p, ctx.get());
        BN_mod_add(v, v, one, p, ctx.get());
        // candidate x = u * v^3 * (u * v^7)^((p-5)/8)
        BIGNUM* v3 = BN_CTX_get(ctx.get());
        BIGNUM* v7 = BN_CTX_get(ctx.get());
        if (v7 == nullptr) {
            break;
        }
        BN_mod_sqr(v3, v, p, ctx.get());
        BN_mod_mul(v3, v3, v, p, ctx.get());
        BN_mod_sqr(v7, v3, p, ctx.get());
        BN_mod_mul(v7, v7, v, p, ctx.get());
        BN_mod_mul(t, u, v7, p, ctx.get());
        BN_copy(e, p);
        BN_sub_word(e, 5);
        BN_rshift(e, e, 3);
        BN_mod_exp(t, t, e, p, ctx.get());
        BN_mod_mul(x, u, v3, p, ctx.get());
        BN_mod_mul(x, x, t, p, ctx.get());
        // check v * x^2 == +-u
        BN_mod_sqr(t, x, p, ctx.get());
        BN_mod_mul(t, t, v, p, ctx.get());
        BIGNUM* negU = BN_CTX_get(ctx.get());
        if (negU == nullptr) {
            break;
        }
        BN_mod_sub(negU, p, u, p, ctx.get());
        if (BN_cmp(t, u) != 0 && BN_cmp(t, negU) != 0) {
            break;
        }
        if (BN_is_zero(x) && xSign) {
            break;
        }
        ok = true;
    } while (false);
    BN_CTX_end(ctx.get());
    return ok;
}

bool ed25519Verify(const std::uint8_t* key32, const std::uint8_t* sig64, const std::vector<std::uint8_t>& msg)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key32, 32);
    if (key == nullptr) {
        return false;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(md, sig64, 64, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

VerifyResult verify_and_parse(
    std::string_view signedJson, std::string_view publicKeyB64, std::int64_t now_ms, std::int64_t min_issued_at_ms)
{
    std::string doc;
    std::string sigText;
    try {
        Json wrapper = parseKeepingDuplicates(signedJson);
        Members m(wrapper, {"doc", "sig_b64"}, "signed endpoint list");
        doc = readString(m.required("doc"), "doc");
        sigText = readString(m.required("sig_b64"), "sig_b64");
    } catch (const std::exception&) {
        return VerifyError{VerifyErrorKind::BadWrapper};
    }

    auto key = decodeBase64Strict(publicKeyB64);
    if (!key || key->size() != 32 || !isEd25519Point(key->data())) {
        return VerifyError{VerifyErrorKind::BadEncoding};
    }
    auto sig = decodeBase64Strict(sigText);
    if (!sig || sig->size() != 64) {
        return VerifyError{VerifyErrorKind::BadEncoding};
    }

    std::uint32_t signedVersion = 0;
    if (ed25519Verify(key->data(), sig->data(), signing_message(doc))) {
        signedVersion = 1;
    } else if (ed25519Verify(key->data(), sig->data(), signing_message_v2(doc))) {
        signedVersion = 2;
    } else {
        return VerifyError{VerifyErrorKind::BadSignature};
    }

    EndpointList list;
    try {
        list = parseEndpointList(doc);
    } catch (const std::exception&) {
        return VerifyError{VerifyErrorKind::BadDocument};
    }
    if (list.v != 1 && list.v != 2) {
        return VerifyError{VerifyErrorKind::UnsupportedVersion, list.v};
    }
    if (list.v != signedVersion) {
        return VerifyError{VerifyErrorKind::BadSignature};
    }
    if (list.expires_at_ms <= now_ms) {
        return VerifyError{VerifyErrorKind::OutsideWindow};
    }
    std::int64_t latestIssue = now_ms > std::numeric_limits<std::int64_t>::max() - kMaxIssueAheadMs
        ? std::numeric_limits<std::int64_t>::max()
        : now_ms + kMaxIssueAheadMs;
    if (list.issued_at_ms > latestIssue) {
        return VerifyError{VerifyErrorKind::OutsideWindow};
    }
    if (list.issued_at_ms <= min_issued_at_ms) {
        return VerifyError{VerifyErrorKind::NotNewer};
    }
    return list.v == 1 ? checkV1(list) : checkV2(list);
}

} // namespace brisolt
