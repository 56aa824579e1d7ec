#pragma once

#include <cstddef>

namespace halvorn {

// The smallest recording buffer the command line accepts (--buffer): a second and a half of a
// 5 Mbit/s stream, or 550 datagrams of the largest size. Smaller, and an ordinary pause of the
// disk (a sync, a busy moment) would already cost datagrams. The default stays
// DefaultRecordBufferSize; tests may go below this minimum to provoke a full buffer.
inline constexpr std::size_t MinRecordBufferSize = std::size_t(1) << 20;

} // namespace halvorn
