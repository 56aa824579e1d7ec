#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorn {

// The port used when the port text does not convert.
inline constexpr std::uint16_t DefaultPort = 5000;

// Reads a signed 32-bit integer the way the port edit has always been read: leading spaces, an
// optional sign, then decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X", and
// nothing after the last digit. Leading zeros never mean octal. Returns nothing when the text does
// not convert (including a decimal value outside the 32-bit range, or hex needing more than 32
// bits).
std::optional<std::int32_t> IntegerFromText(std::string_view text);

// The port for a port text: the low 16 bits of the integer, or DefaultPort when it does not
// convert. No range check: "-1" is 65535, "65536" is 0.
std::uint16_t PortFromText(std::string_view text);

} // namespace halvorn
