#pragma once

#include "core/base64.h"
#include "core/json.h"
#include "crypto/primitives.h"
#include "crypto/random_source.h"

#include <QFile>

#include <deque>
#include <memory>
#include <random>
#include <stdexcept>

namespace quorvell::test {

inline const Json& knownAnswers()
{
    static const Json v = [] {
        QFile f(QStringLiteral(QUORVELL_TEST_VECTORS_DIR "/ratchet_known_answers.json"));
        if (!f.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("ratchet_known_answers.json missing");
        }
        auto parsed = parseJsonObject(f.readAll());
        if (!parsed) {
            throw std::runtime_error("ratchet_known_answers.json unreadable");
        }
        return *parsed;
    }();
    return v;
}

inline QByteArray hx(const Json& j)
{
    const auto s = j.get<std::string>();
    auto b = hexDecode(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
    if (!b) {
        throw std::runtime_error("bad hex: " + s);
    }
    return *b;
}

inline SecretBytes<32> key32(const QByteArray& b)
{
    SecretBytes<32> s;
    if (!SecretBytes<32>::fromByteArray(b, s)) {
        throw std::runtime_error("not 32 bytes");
    }
    return s;
}

inline QByteArray bytesOf(const SecretBytes<32>& s)
{
    return s.toByteArray();
}

// Hands out queued byte strings first, then bytes from a seeded generator.
class ScriptedRandom {
public:
    explicit ScriptedRandom(uint32_t seed = 7)
        : _rng(seed)
    {
    }
    void push(const QByteArray& b) { _queue.push_back(b); }
    RandomBytesFn fn()
    {
        return [this](size_t n) {
            if (!_queue.empty()) {
                QByteArray b = _queue.front();
                _queue.pop_front();
                if (static_cast<size_t>(b.size()) != n) {
                    throw std::runtime_error("scripted random: size mismatch");
                }
                return b;
            }
            QByteArray out(static_cast<qsizetype>(n), '\0');
            for (auto& c : out) {
                c = static_cast<char>(_rng() & 0xff);
            }
            return out;
        };
    }

private:
    std::deque<QByteArray> _queue;
    std::mt19937 _rng;
};

inline crypto::X25519KeyPair pairFromSeed(const QByteArray& seed)
{
    crypto::X25519KeyPair kp;
    kp.privateKey = key32(seed);
    kp.publicKey = crypto::x25519PublicFromPrivate(kp.privateKey);
    return kp;
}

} // namespace quorvell::test
