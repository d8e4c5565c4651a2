#pragma once

#include "crypto/random_source.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace quorvell {

// Shamir's secret sharing over GF(2^8) with the AES polynomial 0x11B. A
// share is the x coordinate (1..n) followed by one polynomial value per
// secret byte.
class ShamirGf256 {
public:
    // Raises crypto::ArgumentError "secret is empty", "threshold must be at
    // least 2" or "shares must be in [<t>, 255]".
    static std::vector<QByteArray> split(
        const QByteArray& secret, const RandomBytesFn& random, int shareCount, int threshold);
    // Lagrange interpolation at 0 over every given share (the threshold is
    // not known here: too few shares give a wrong secret, not an error).
    // Raises crypto::ArgumentError "need at least 2 shares", "share too
    // short", "shares differ in length", "share index 0 is invalid" or
    // "duplicate share index <x>".
    static QByteArray combine(const std::vector<QByteArray>& shares);

    // Field arithmetic, exposed for checks against published values.
    static uint8_t mul(uint8_t a, uint8_t b);
    // Raises crypto::ArgumentError "division by zero in GF(256)".
    static uint8_t div(uint8_t a, uint8_t b);
    static uint8_t expAt(int i);
    static uint8_t logOf(uint8_t a);
};

} // namespace quorvell
