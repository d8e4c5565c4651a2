// The eight exported C functions. Each int32 function runs under a catch-all:
// no exception ever crosses the C boundary.
#include "brisolt.h"

#include "endpoints/verify.h"
#include "runtime/runtime.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool validUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::optional<std::string_view> cstr(const char* p)
{
    if (p == nullptr) {
        return std::nullopt;
    }
    std::string_view s(p);
    if (!validUtf8(s)) {
        return std::nullopt;
    }
    return s;
}

char* to_c(const std::string& s)
{
    if (s.find('\0') != std::string::npos) {
        return nullptr;
    }
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, s.c_str(), s.size() + 1);
    }
    return out;
}

int32_t runtimeCode(brisolt::runtime::Error e)
{
    return 101 + static_cast<int32_t>(e);
}

} // namespace

extern "C" char* brisolt_version(void)
{
    return to_c(BRISOLT_VERSION_TEXT);
}

extern "C" void brisolt_string_free(char* s)
{
    std::free(s);
}

extern "C" int32_t brisolt_start(const char* policy_json, uint16_t* port_out, char** token_out)
{
    try {
        auto text = cstr(policy_json);
        if (port_out == nullptr || token_out == nullptr || !text) {
            return BRISOLT_ERR_ARGUMENT;
        }
        brisolt::PolicyInput input;
        try {
            input = brisolt::readPolicyInput(*text);
        } catch (const std::exception&) {
            return BRISOLT_ERR_INVALID_POLICY;
        }
        auto result = brisolt::runtime::start(std::move(input));
        if (auto* err = std::get_if<brisolt::runtime::Error>(&result)) {
            return runtimeCode(*err);
        }
        const auto& started = std::get<brisolt::runtime::Started>(result);
        *port_out = started.port;
        *token_out = to_c(started.token);
        return BRISOLT_OK;
    } catch (...) {
        return BRISOLT_ERR_ARGUMENT;
    }
}

extern "C" int32_t brisolt_update(const char* policy_json)
{
    try {
        auto text = cstr(policy_json);
        if (!text) {
            return BRISOLT_ERR_ARGUMENT;
        }
        brisolt::PolicyInput input;
        try {
            input = brisolt::readPolicyInput(*text);
        } catch (const std::exception&) {
            return BRISOLT_ERR_INVALID_POLICY;
        }
        if (auto err = brisolt::runtime::update(std::move(input))) {
            return runtimeCode(*err);
        }
        return BRISOLT_OK;
    } catch (...) {
        return BRISOLT_ERR_ARGUMENT;
    }
}

extern "C" int32_t brisolt_set_network(const char* network_id)
{
    try {
        auto text = cstr(network_id);
        if (!text) {
            return BRISOLT_ERR_ARGUMENT;
        }
        if (auto err = brisolt::runtime::set_network(std::string(*text))) {
            return runtimeCode(*err);
        }
        return BRISOLT_OK;
    } catch (...) {
        return BRISOLT_ERR_ARGUMENT;
    }
}

extern "C" char* brisolt_status_json(void)
{
    try {
        auto status = brisolt::runtime::status();
        if (!status) {
            return nullptr;
        }
        std::string text;
        try {
            text = brisolt::writeCompact(brisolt::toJson(*status));
        } catch (const std::exception&) {
            text.clear();
        }
        return to_c(text);
    } catch (...) {
        return nullptr;
    }
}

extern "C" int32_t brisolt_stop(void)
{
    try {
        return brisolt::runtime::stop() ? BRISOLT_OK : BRISOLT_ERR_NOT_RUNNING;
    } catch (...) {
        return BRISOLT_ERR_ARGUMENT;
    }
}

extern "C" int32_t brisolt_endpoints_verify(
    const char* signed_json, const char* public_key_b64, int64_t now_ms, int64_t min_issued_at_ms, char** list_json_out)
{
    try {
        auto doc = cstr(signed_json);
        auto key = cstr(public_key_b64);
        if (!doc || !key) {
            return BRISOLT_ERR_ARGUMENT;
        }
        auto result = brisolt::verify_and_parse(*doc, *key, now_ms, min_issued_at_ms);
        if (auto* err = std::get_if<brisolt::VerifyError>(&result)) {
            return 1 + static_cast<int32_t>(err->kind);
        }
        if (list_json_out != nullptr) {
            std::string text;
            try {
                text = brisolt::writeEndpointList(std::get<brisolt::EndpointList>(result));
            } catch (const std::exception&) {
                text.clear();
            }
            *list_json_out = to_c(text);
        }
        return BRISOLT_OK;
    } catch (...) {
        return BRISOLT_ERR_ARGUMENT;
    }
}
