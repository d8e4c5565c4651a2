#pragma once

#include "core/base64.h"

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvell {

// Overwrites memory in a way the compiler may not drop.
void secureWipe(void* data, size_t size);
void secureWipe(QByteArray& bytes);

// Fixed-size secret that wipes itself on destruction. Move-only; copying out
// is explicit through copyTo()/toByteArray().
template <size_t N> class SecretBytes {
public:
    SecretBytes() { _data.fill(0); }
    ~SecretBytes() { secureWipe(_data.data(), N); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept
    {
        _data = o._data;
        secureWipe(o._data.data(), N);
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept
    {
        if (this != &o) {
            _data = o._data;
            secureWipe(o._data.data(), N);
        }
        return *this;
    }
    static SecretBytes fromBytes(const uint8_t* p)
    {
        SecretBytes s;
        std::memcpy(s._data.data(), p, N);
        return s;
    }
    // False when the size is not N.
    static bool fromByteArray(const QByteArray& b, SecretBytes& out)
    {
        if (static_cast<size_t>(b.size()) != N) {
            return false;
        }
        std::memcpy(out._data.data(), b.constData(), N);
        return true;
    }
    static constexpr size_t size() { return N; }
    uint8_t* data() { return _data.data(); }
    const uint8_t* data() const { return _data.data(); }
    QByteArray toByteArray() const { return QByteArray(reinterpret_cast<const char*>(_data.data()), N); }
    bool operator==(const SecretBytes& o) const;

private:
    std::array<uint8_t, N> _data;
};

bool constantTimeEquals(const void* a, const void* b, size_t n);

template <size_t N> bool SecretBytes<N>::operator==(const SecretBytes& o) const
{
    return constantTimeEquals(_data.data(), o._data.data(), N);
}

// Decodes standard base64 (padded) of exactly N bytes into a secret; the
// intermediate buffer is wiped. std::nullopt for anything else.
template <size_t N> std::optional<SecretBytes<N>> secretFromB64(QByteArrayView text)
{
    auto bytes = b64Decode(text, B64::standard);
    if (!bytes) {
        return std::nullopt;
    }
    SecretBytes<N> out;
    const bool ok = SecretBytes<N>::fromByteArray(*bytes, out);
    secureWipe(*bytes);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

// Variable-size secret, wiped on destruction and on move.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(size_t n)
        : _data(n, 0)
    {
    }
    explicit SecretBuffer(const QByteArray& b)
        : _data(b.begin(), b.end())
    {
    }
    ~SecretBuffer() { wipe(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& o) noexcept
        : _data(std::move(o._data))
    {
        o._data.clear();
    }
    SecretBuffer& operator=(SecretBuffer&& o) noexcept
    {
        if (this != &o) {
            wipe();
            _data = std::move(o._data);
            o._data.clear();
        }
        return *this;
    }
    uint8_t* data() { return _data.data(); }
    const uint8_t* data() const { return _data.data(); }
    size_t size() const { return _data.size(); }
    bool empty() const { return _data.empty(); }
    QByteArray toByteArray() const
    {
        return QByteArray(reinterpret_cast<const char*>(_data.data()), static_cast<qsizetype>(_data.size()));
    }
    void wipe()
    {
        if (!_data.empty()) {
            secureWipe(_data.data(), _data.size());
        }
    }

private:
    std::vector<uint8_t> _data;
};

} // namespace quorvell
