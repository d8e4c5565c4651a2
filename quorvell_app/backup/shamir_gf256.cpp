#include "backup/shamir_gf256.h"

#include "crypto/crypto_errors.h"

#include <array>
#include <set>
#include <string>

namespace quorvell {

namespace {

struct Tables {
    std::array<uint8_t, 512> exp{};
    std::array<uint8_t, 256> log{};

    Tables()
    {
        unsigned a = 1;
        for (int i = 0; i < 255; ++i) {
            exp[static_cast<size_t>(i)] = static_cast<uint8_t>(a);
            log[a] = static_cast<uint8_t>(i);
            unsigned x = a << 1; // xtime
            if (x & 0x100U) {
                x ^= 0x11BU;
            }
            a ^= x; // multiply by the generator 3
        }
        for (size_t i = 255; i < 512; ++i) {
            exp[i] = exp[i - 255];
        }
    }
};

// Built once, read-only afterwards (thread-safe initialisation).
const Tables& tables()
{
    static const Tables t;
    return t;
}

uint8_t uniformNonZero(const RandomBytesFn& random)
{
    for (;;) {
        const QByteArray b = random(1);
        if (b.size() == 1 && static_cast<uint8_t>(b[0]) != 0) {
            return static_cast<uint8_t>(b[0]);
        }
    }
}

} // namespace

uint8_t ShamirGf256::expAt(int i)
{
    return tables().exp.at(static_cast<size_t>(i));
}

uint8_t ShamirGf256::logOf(uint8_t a)
{
    return tables().log[a];
}

uint8_t ShamirGf256::mul(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0) {
        return 0;
    }
    const auto& t = tables();
    return t.exp[static_cast<size_t>(t.log[a]) + t.log[b]];
}

uint8_t ShamirGf256::div(uint8_t a, uint8_t b)
{
    if (b == 0) {
        throw crypto::ArgumentError("division by zero in GF(256)");
    }
    if (a == 0) {
        return 0;
    }
    const auto& t = tables();
    return t.exp[static_cast<size_t>((static_cast<int>(t.log[a]) - t.log[b] + 255) % 255)];
}

std::vector<QByteArray> ShamirGf256::split(
    const QByteArray& secret, const RandomBytesFn& random, int shareCount, int threshold)
{
    if (secret.isEmpty()) {
        throw crypto::ArgumentError("secret is empty");
    }
    if (threshold < 2) {
        throw crypto::ArgumentError("threshold must be at least 2");
    }
    if (shareCount < threshold || shareCount > 255) {
        throw crypto::ArgumentError("shares must be in [" + std::to_string(threshold) + ", 255]");
    }
    const qsizetype len = secret.size();
    std::vector<QByteArray> shares(static_cast<size_t>(shareCount), QByteArray(len + 1, '\0'));
    for (int j = 0; j < shareCount; ++j) {
        shares[static_cast<size_t>(j)][0] = static_cast<char>(j + 1);
    }
    std::vector<uint8_t> coeffs(static_cast<size_t>(threshold));
    for (qsizetype k = 0; k < len; ++k) {
        coeffs[0] = static_cast<uint8_t>(secret[k]);
        const QByteArray drawn = random(static_cast<size_t>(threshold - 1));
        if (drawn.size() != threshold - 1) {
            throw crypto::StateError("random source answered the wrong length");
        }
        for (int c = 1; c < threshold; ++c) {
            coeffs[static_cast<size_t>(c)] = static_cast<uint8_t>(drawn[c - 1]);
        }
        if (coeffs.back() == 0) {
            coeffs.back() = uniformNonZero(random);
        }
        for (int j = 0; j < shareCount; ++j) {
            const auto x = static_cast<uint8_t>(j + 1);
            uint8_t acc = 0;
            for (int c = threshold - 1; c >= 0; --c) {
                acc = static_cast<uint8_t>(mul(acc, x) ^ coeffs[static_cast<size_t>(c)]);
            }
            shares[static_cast<size_t>(j)][k + 1] = static_cast<char>(acc);
        }
        std::fill(coeffs.begin(), coeffs.end(), uint8_t{0});
    }
    return shares;
}

QByteArray ShamirGf256::combine(const std::vector<QByteArray>& shares)
{
    if (shares.size() < 2) {
        throw crypto::ArgumentError("need at least 2 shares");
    }
    const qsizetype len = shares.front().size();
    if (len < 2) {
        throw crypto::ArgumentError("share too short");
    }
    std::set<uint8_t> seen;
    for (const auto& s : shares) {
        if (s.size() != len) {
            throw crypto::ArgumentError("shares differ in length");
        }
        const auto x = static_cast<uint8_t>(s[0]);
        if (x == 0) {
            throw crypto::ArgumentError("share index 0 is invalid");
        }
        if (!seen.insert(x).second) {
            throw crypto::ArgumentError("duplicate share index " + std::to_string(x));
        }
    }
    // The Lagrange basis at 0 depends only on the x coordinates.
    std::vector<uint8_t> factors(shares.size());
    for (size_t j = 0; j < shares.size(); ++j) {
        const auto xj = static_cast<uint8_t>(shares[j][0]);
        uint8_t num = 1;
        uint8_t den = 1;
        for (size_t m = 0; m < shares.size(); ++m) {
            if (m == j) {
                continue;
            }
            const auto xm = static_cast<uint8_t>(shares[m][0]);
            num = mul(num, xm);
            den = mul(den, static_cast<uint8_t>(xm ^ xj));
        }
        factors[j] = div(num, den);
    }
    QByteArray secret(len - 1, '\0');
    for (qsizetype k = 1; k < len; ++k) {
        uint8_t acc = 0;
        for (size_t j = 0; j < shares.size(); ++j) {
            acc ^= mul(static_cast<uint8_t>(shares[j][k]), factors[j]);
        }
        secret[k - 1] = static_cast<char>(acc);
    }
    return secret;
}

} // namespace quorvell
