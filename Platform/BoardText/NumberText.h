// Numbers and bytes written as text in board files, scenario arguments and expectations.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The whole text as an unsigned 64-bit number: decimal, or hex after 0x (either case). No sign,
// no spaces, nothing that does not fit.
std::optional<uint64_t> ParseUnsignedText(std::string_view text);

// Pairs of hex digits (either case) as bytes; ' ', '_' and ':' may stand between them and are
// skipped. On bad text: nullopt, and problem (when given) says what is wrong.
std::optional<std::vector<uint8_t>> ParseHexByteText(std::string_view text, std::string *problem = nullptr);

}  // namespace sim
