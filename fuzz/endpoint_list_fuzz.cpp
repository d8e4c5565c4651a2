// Endpoint-list reader and signed-list check on arbitrary input: no crash, no
// leak, and every list that reads writes back to a text that reads the same.
#include "endpoints/endpoint_list.h"
#include "endpoints/verify.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        brisolt::EndpointList list = brisolt::parseEndpointList(text);
        std::string written = brisolt::writeEndpointList(list);
        if (!(brisolt::parseEndpointList(written) == list)) {
            __builtin_trap();
        }
    } catch (const brisolt::ReadError&) {
    }
    (void)brisolt::verify_and_parse(text, "pavj1gQc1S7NT5VrVYp2VmzJyMxXysrcaLxEkVwRP4I=", 0, 0);
    return 0;
}
