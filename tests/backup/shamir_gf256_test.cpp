#include "backup/shamir_gf256.h"
#include "crypto/crypto_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvell {
namespace {

RandomBytesFn seeded(uint32_t seed)
{
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](size_t n) {
        QByteArray b(static_cast<qsizetype>(n), '\0');
        for (auto& c : b) {
            c = static_cast<char>((*engine)() & 0xFF);
        }
        return b;
    };
}

TEST(ShamirGf256, FieldMatchesTheAesField)
{
    // FIPS-197 section 4.2: {57}·{83} = {c1}; 4.2.1: {57}·{13} = {fe} and the xtime chain.
    EXPECT_EQ(ShamirGf256::mul(0x57, 0x83), 0xC1);
    EXPECT_EQ(ShamirGf256::mul(0x57, 0x13), 0xFE);
    EXPECT_EQ(ShamirGf256::mul(0x57, 0x02), 0xAE);
    EXPECT_EQ(ShamirGf256::mul(0x57, 0x04), 0x47);
    EXPECT_EQ(ShamirGf256::mul(0x57, 0x08), 0x8E);
    EXPECT_EQ(ShamirGf256::mul(0x57, 0x10), 0x07);
    // Section 4.4: {53} and {ca} are inverses.
    EXPECT_EQ(ShamirGf256::mul(0x53, 0xCA), 0x01);
    EXPECT_EQ(ShamirGf256::div(1, 0x53), 0xCA);
    EXPECT_EQ(ShamirGf256::expAt(0), 1);
    EXPECT_EQ(ShamirGf256::expAt(1), 3);
    EXPECT_EQ(ShamirGf256::expAt(255), 1);
    EXPECT_EQ(ShamirGf256::logOf(3), 1);
    EXPECT_EQ(ShamirGf256::mul(0, 0x53), 0);
    EXPECT_EQ(ShamirGf256::div(0, 7), 0);
    EXPECT_THROW(ShamirGf256::div(1, 0), crypto::ArgumentError);
    // Multiplication by hand (shift and reduce) agrees on every pair.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            unsigned x = static_cast<unsigned>(a), y = static_cast<unsigned>(b), p = 0;
            while (y) {
                if (y & 1) {
                    p ^= x;
                }
                x <<= 1;
                if (x & 0x100) {
                    x ^= 0x11B;
                }
                y >>= 1;
            }
            ASSERT_EQ(ShamirGf256::mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), p) << a << "*" << b;
        }
    }
}

TEST(ShamirGf256, EveryThresholdSubsetRebuildsTheSecret)
{
    const QByteArray secret = QByteArray::fromHex("00ff10203040506070808090a0b0c0d0e0f0011223344556677889900aabbccd");
    uint32_t seed = 1;
    for (int n = 2; n <= 5; ++n) {
        for (int t = 2; t <= n; ++t) {
            const auto shares = ShamirGf256::split(secret, seeded(seed++), n, t);
            ASSERT_EQ(shares.size(), static_cast<size_t>(n));
            for (const auto& s : shares) {
                ASSERT_EQ(s.size(), secret.size() + 1);
            }
            for (unsigned mask = 1; mask < (1U << n); ++mask) {
                std::vector<QByteArray> subset;
                for (int j = 0; j < n; ++j) {
                    if (mask & (1U << j)) {
                        subset.push_back(shares[static_cast<size_t>(j)]);
                    }
                }
                if (subset.size() < 2) {
                    continue;
                }
                std::reverse(subset.begin(), subset.end()); // order does not matter
                const QByteArray got = ShamirGf256::combine(subset);
                if (static_cast<int>(subset.size()) >= t) {
                    EXPECT_EQ(got, secret) << "n=" << n << " t=" << t << " mask=" << mask;
                } else {
                    EXPECT_NE(got, secret) << "n=" << n << " t=" << t << " mask=" << mask;
                }
            }
        }
    }
}

TEST(ShamirGf256, ArgumentErrors)
{
    const auto rnd = seeded(7);
    auto message = [](auto fn) {
        try {
            fn();
        } catch (const crypto::ArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(ShamirGf256::split("k", rnd, 255, 2).size(), 255U);
    EXPECT_EQ(message([&] { ShamirGf256::split("k", rnd, 256, 2); }), "shares must be in [2, 255]");
    EXPECT_EQ(message([&] { ShamirGf256::split("k", rnd, 2, 3); }), "shares must be in [3, 255]");
    EXPECT_EQ(message([&] { ShamirGf256::split("", rnd, 3, 2); }), "secret is empty");
    EXPECT_EQ(message([&] { ShamirGf256::split("k", rnd, 3, 1); }), "threshold must be at least 2");
    const auto shares = ShamirGf256::split("key", rnd, 3, 2);
    EXPECT_EQ(message([&] { ShamirGf256::combine({shares[0]}); }), "need at least 2 shares");
    EXPECT_EQ(message([&] { ShamirGf256::combine({shares[0], shares[0]}); }), "duplicate share index 1");
    QByteArray zero = shares[1];
    zero[0] = 0;
    EXPECT_EQ(message([&] { ShamirGf256::combine({shares[0], zero}); }), "share index 0 is invalid");
    EXPECT_EQ(message([&] { ShamirGf256::combine({shares[0], shares[1].left(3)}); }), "shares differ in length");
    EXPECT_EQ(message([&] { ShamirGf256::combine({QByteArray(1, 1), QByteArray(1, 2)}); }), "share too short");
}

TEST(ShamirGf256, TopCoefficientIsNeverZero)
{
    // A source of zeros would make every polynomial constant (each share the
    // secret itself); the top coefficient is redrawn until it is not zero.
    int calls = 0;
    RandomBytesFn zerosThenOne = [&calls](size_t n) {
        ++calls;
        return calls < 3 ? QByteArray(static_cast<qsizetype>(n), '\0') : QByteArray(static_cast<qsizetype>(n), '\x05');
    };
    const auto shares = ShamirGf256::split(QByteArray(1, '\x42'), zerosThenOne, 2, 2);
    EXPECT_NE(shares[0].mid(1), QByteArray(1, '\x42'));
    EXPECT_EQ(ShamirGf256::combine(shares), QByteArray(1, '\x42'));
}

} // namespace
} // namespace quorvell
