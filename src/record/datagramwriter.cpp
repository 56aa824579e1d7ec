/*
 * Passes payloads to the DumpFile by pointer, uncopied; the file keeps the descriptor and the
 * first error, so nothing is buffered between calls.
 */
#include "record/datagramwriter.h"

#include "record/dumpfile.h"

#include <sys/uio.h>

#include <array>
#include <climits>

namespace halvorn {

namespace {

// As many pieces as one writev takes.
constexpr std::size_t PiecesPerWrite = IOV_MAX;

} // namespace

bool RawWriter::write(std::span<const Datagram> batch)
{
    std::array<iovec, PiecesPerWrite> pieces;
    std::size_t count = 0;
    for (const Datagram &datagram : batch) {
        // A batch of only empty payloads never reaches file.write, whose first call would empty a
        // file being replaced.
        if (datagram.payload.empty())
            continue;
        pieces[count++] = {const_cast<char *>(datagram.payload.data()), datagram.payload.size()};
        if (count == pieces.size()) {
            if (!file.write(pieces.data(), static_cast<int>(count)))
                return false;
            count = 0;
        }
    }
    // With IOV_MAX at 1024, 2500 non-empty payloads go out as 1024, 1024 and, here, 452.
    return count == 0 || file.write(pieces.data(), static_cast<int>(count));
}

bool RawWriter::finish()
{
    return file.finish();
}

int RawWriter::error() const
{
    return file.error();
}

void RawWriter::removeIfUnwritten()
{
    file.removeIfUnwritten();
}

} // namespace halvorn
