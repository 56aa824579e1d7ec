#pragma once

#include "record/datagramwriter.h"
#include "record/pcapformat.h"

#include <sys/uio.h>

#include <array>
#include <climits>

namespace halvorn {

// A packet capture: the file header before the first datagram, then each datagram as a record
// with its kernel receive time and rebuilt IPv4 and UDP headers, the payload whole. Writes through
// a DumpFile, so standard output and a kept old file work as for a raw dump; a capture that took
// nothing writes nothing, not even the header, and so leaves no file.
class PcapWriter : public DatagramWriter
{
public:
    explicit PcapWriter(DumpFile &file) : file(file) {}

    bool write(std::span<const Datagram> batch) override;
    bool finish() override;
    int error() const override;
    void removeIfUnwritten() override;

private:
    // Two pieces per datagram (its record's headers, its payload), as many as one writev takes.
    static constexpr std::size_t PiecesPerWrite = IOV_MAX;

    bool flush(std::size_t count);

    DumpFile &file;
    bool headerWritten = false;
    std::array<unsigned char, PcapFileHeaderSize> header{};
    std::array<iovec, PiecesPerWrite> pieces{};
    std::array<PcapPrefix, PiecesPerWrite / 2> prefixes{};
};

} // namespace halvorn
