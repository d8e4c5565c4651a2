// Policy and path-memory readers on arbitrary input: no crash, and a memory
// that reads survives a write and read unchanged.
#include "paths/path_memory.h"
#include "runtime/policy_input.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        brisolt::PolicyInput input = brisolt::readPolicyInput(text);
        brisolt::Policy policy = input.toPolicy();
        (void)policy.order(0);
        (void)policy.response_timeout();
        (void)policy.race.delay();
    } catch (const brisolt::ReadError&) {
    }
    brisolt::PathMemory memory = brisolt::PathMemory::from_json(text);
    if (!(brisolt::PathMemory::from_json(memory.to_json()) == memory)) {
        __builtin_trap();
    }
    return 0;
}
