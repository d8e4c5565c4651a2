#include "core/base64.h"

#include <array>

namespace quorvell {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(B64 v)
{
    return v == B64::url || v == B64::urlNoPad;
}
bool isPadded(B64 v)
{
    return v == B64::standard || v == B64::url;
}

std::array<int8_t, 256> table(const char* alphabet)
{
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
}

const std::array<int8_t, 256>& stdTable()
{
    static const auto t = table(kStd);
    return t;
}
const std::array<int8_t, 256>& urlTable()
{
    static const auto t = table(kUrl);
    return t;
}
} // namespace

std::string b64EncodeStd(QByteArrayView bytes, B64 variant)
{
    const char* a = isUrl(variant) ? kUrl : kStd;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = static_cast<size_t>(bytes.size());
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(a[(v >> 6) & 63]);
        out.push_back(a[v & 63]);
    }
    const size_t rest = n - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        if (isPadded(variant)) {
            out += "==";
        }
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        out.push_back(a[(v >> 18) & 63]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(a[(v >> 6) & 63]);
        if (isPadded(variant)) {
            out += "=";
        }
    }
    return out;
}

QByteArray b64Encode(QByteArrayView bytes, B64 variant)
{
    const std::string s = b64EncodeStd(bytes, variant);
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

std::optional<QByteArray> b64Decode(QByteArrayView text, B64 variant)
{
    const auto& t = isUrl(variant) ? urlTable() : stdTable();
    qsizetype n = text.size();
    qsizetype pad = 0;
    while (n > 0 && text[n - 1] == '=') {
        --n;
        ++pad;
    }
    if (isPadded(variant)) {
        if ((n + pad) % 4 != 0 || pad > 2) {
            return std::nullopt;
        }
    } else if (pad != 0) {
        return std::nullopt;
    }
    if (n % 4 == 1) {
        return std::nullopt;
    }
    if (isPadded(variant) && pad != (n % 4 == 0 ? 0 : 4 - n % 4)) {
        return std::nullopt;
    }
    QByteArray out;
    out.reserve(n * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const int8_t v = t[static_cast<uint8_t>(text[i])];
        if (v < 0) {
            return std::nullopt;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so every text decodes from exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> b64DecodeAny(QByteArrayView text)
{
    bool url = false;
    bool padded = false;
    for (char c : text) {
        if (c == '-' || c == '_') {
            url = true;
        }
        if (c == '=') {
            padded = true;
        }
    }
    const B64 v = url ? (padded ? B64::url : B64::urlNoPad) : (padded ? B64::standard : B64::standardNoPad);
    return b64Decode(text, v);
}

QByteArray hexEncode(QByteArrayView bytes)
{
    return bytes.toByteArray().toHex();
}

std::optional<QByteArray> hexDecode(QByteArrayView text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) {
            return std::nullopt;
        }
    }
    return QByteArray::fromHex(text.toByteArray());
}

} // namespace quorvell
