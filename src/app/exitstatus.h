#pragma once

#include "capture/endtext.h"

namespace halvorn {

// How the program ends. A window closed normally ends with ExitComplete; the others come from a
// headless run (and ExitUsage from the command line), or from a window whose last capture could
// only report its end on standard error (the program was ending).
enum ExitStatus : int
{
    ExitComplete = 0,      // complete dump
    ExitNoData = 1,        // nothing received; the empty file is removed
    ExitUsage = 2,         // the command line is wrong
    ExitIncomplete = 3,    // datagrams were lost or skipped
    ExitSocketFault = 4,   // including a failed group join
    ExitFileFault = 5,     // cannot create or write the file, or it exists without --overwrite
    ExitStreamDamaged = 6, // recorded completely, but the stream arrived damaged
    ExitNoDisplay = 7,     // the window was asked for where no display can be reached
};

// The status that tells how a capture ended.
inline ExitStatus ExitStatusOf(CaptureEnd end)
{
    switch (end) {
    case CaptureEnd::Complete:
        return ExitComplete;
    case CaptureEnd::Incomplete:
        return ExitIncomplete;
    case CaptureEnd::Damaged:
        return ExitStreamDamaged;
    case CaptureEnd::NoData:
        return ExitNoData;
    case CaptureEnd::SocketFault:
        return ExitSocketFault;
    case CaptureEnd::FileFault:
        return ExitFileFault;
    }
    return ExitFileFault;
}

} // namespace halvorn
