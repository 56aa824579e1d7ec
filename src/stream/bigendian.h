#pragma once

// Network-order loads from received or recorded bytes, for the stream checks and the player alike.

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

template <typename Byte> std::uint8_t LoadByte(std::span<Byte> bytes, std::size_t at)
{
    return static_cast<std::uint8_t>(bytes[at]);
}

template <typename Byte> std::uint16_t LoadBe16(std::span<Byte> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(LoadByte(bytes, at) << 8 | LoadByte(bytes, at + 1));
}

template <typename Byte> std::uint32_t LoadBe32(std::span<Byte> bytes, std::size_t at)
{
    return std::uint32_t{LoadBe16(bytes, at)} << 16 | LoadBe16(bytes, at + 2);
}

} // namespace halvorn
