#pragma once

// What a run is asked to do, as the command line says it: read by the start-up, the window and a
// headless run alike. No Qt here.

#include "net/listenaddress.h"
#include "record/dumpformat.h"
#include "stream/rtpmerge.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvorn {

// Seven transport stream packets: what most streams carry in one datagram (--datagram-size).
inline constexpr std::size_t DefaultPlayDatagramSize = 1316;

// A second path of the same stream (--also): received at once, merged with the first by RTP
// sequence number.
struct AlsoPath
{
    // A dotted IPv4 group; empty for a unicast path (then only its port differs).
    std::string group;
    // 0: the first path's port.
    std::uint16_t port = 0;
    std::string interfaceText;   // --also-interface as given
    unsigned interfaceIndex = 0; // its index; 0 when none was given
    std::string source;          // --also-source
};

// Everything the command line says; what it leaves out is left to the window's own settings.
struct StartOptions
{
    bool help = false, version = false, headless = false, start = false, overwrite = false;

    // What to receive.
    std::optional<std::uint16_t> port; // 1 to 65535
    std::optional<bool> multicast;     // --group sets true, --unicast false
    std::string group;                 // IPv4 or IPv6 multicast address as given, with its zone
    std::string interfaceText;         // --interface as given
    unsigned interfaceIndex = 0;       // its index; 0 when none was given
    std::string source;                // unicast sender of the group's family (needs a group)
    std::optional<AlsoPath> also;      // a second path to merge with the first
    std::chrono::milliseconds mergeWindow = DefaultMergeWindow; // --merge-window

    // Where and how to record.
    std::optional<std::string> file;                    // "-" is standard output (--headless only)
    std::optional<std::chrono::milliseconds> duration;  // rounded to the millisecond, > 0
    std::optional<std::chrono::seconds> rotateEvery;    // a new file at every multiple, > 0
    std::optional<std::uint64_t> rotateSize;            // bytes a file may hold at most
    std::optional<unsigned> keep;                       // newest files of the recording kept
    std::optional<std::uint64_t> keepFree;              // bytes left free on the file system
    std::optional<std::chrono::seconds> keepFor;        // files younger than this kept
    std::optional<std::size_t> bufferSize;              // the recording buffer, in bytes
    std::optional<std::chrono::seconds> statusInterval; // a log's status line; 0: none
    DumpFormat format = DumpFormat::Raw;
    bool stripRtp = false; // record the RTP payloads only

    // Watching from afar.
    std::optional<ListenAddress> metrics; // where /metrics is served
    bool jsonLog = false;                 // --log-format json: one JSON object per log line

    // Sending a recording instead (--play): no window, no receiving.
    std::optional<std::string> playFile;
    std::string playTo;                             // ADDRESS:PORT as given
    std::string playAddress;                        // its address, group or not, IPv4 or IPv6
    std::uint16_t playPort = 0;                     // its port, 1 to 65535
    unsigned playScopeId = 0;                       // a link-local host's interface (its zone)
    int ttl = 1;                                    // 0 to 255
    double speed = 1.0;                             // > 0; 2 plays twice as fast
    unsigned loopCount = 1;                         // times the file is sent; 0: until stopped
    std::optional<std::uint64_t> rateBitsPerSecond; // a raw file's pace
    // A raw file is cut into datagrams of this.
    std::size_t datagramSize = DefaultPlayDatagramSize;
};

} // namespace halvorn
