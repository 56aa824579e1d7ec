#pragma once

namespace halvorn {

// How the program ends. A window closed normally ends with ExitComplete; the others come from a
// headless run (and ExitUsage from the command line).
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

} // namespace halvorn
