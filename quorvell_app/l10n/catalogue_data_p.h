#pragma once

// The layout of the generated text tables; only the catalogue engine and the
// generated tables include this.

#include <cstdint>

namespace quorvell::l10n {

inline constexpr std::uint32_t kParamSegment = 0x80000000u;
inline constexpr std::uint32_t kNoMessage = 0xFFFFFFFFu;

struct ReplaceRule {
    const char16_t* from;
    const char16_t* to;
};

struct ReplaceRuleSet {
    const ReplaceRule* rules;
    std::uint32_t count;
};

// Sorted (slot, message) pairs: whole-text replacements of the Linux variant.
struct SlotOverrides {
    const std::uint32_t* pairs;
    std::uint32_t count;
};

struct CatalogueData {
    const char16_t* pool; // every literal piece, back to back
    const std::uint32_t* literals; // (offset, length) in UTF-16 units
    const std::uint32_t* segments; // literal index, or kParamSegment | parameter position
    const std::uint32_t* messages; // (first segment, segment count)
    const std::uint8_t* platformMarks; // per message: a literal names a macOS key or place
    const std::uint32_t* slots[8]; // per language: message of each slot, or kNoMessage
    SlotOverrides linuxOverrides[8];
    ReplaceRuleSet linuxRules[8];
    const std::uint32_t* memberSlots; // first slot of each member (plural members take four:
                                      // one, few, many, other)
    const std::uint8_t* memberPlural;
    const char16_t* const* keyNames;
    const char16_t* const* paramNames; // comma-separated, in call order
    const char* const* paramKinds; // one letter per parameter: 'i' integer, 't' text
    std::uint32_t slotCount;
    std::uint32_t messageCount;
    std::uint32_t memberCount;
};

const CatalogueData& catalogueData();

} // namespace quorvell::l10n
