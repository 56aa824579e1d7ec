#pragma once

// The program's command line: what it accepts, its help and version texts. No Qt here, so the
// options are read (and a usage error reported) before any window or display is touched.

#include "app/exitstatus.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// Everything the command line says; what it leaves out is left to the window's own settings.
struct CommandLineOptions
{
    bool help = false, version = false, headless = false, start = false, overwrite = false;
    std::optional<std::uint16_t> port;
    std::optional<bool> multicast;                     // --group sets true, --unicast false
    std::string group;                                 // dotted IPv4 multicast address as given
    std::optional<std::string> file;                   // "-" is standard output (--headless only)
    std::optional<std::chrono::milliseconds> duration; // rounded to the millisecond, > 0
    std::string interfaceText;                         // --interface as given
    unsigned interfaceIndex = 0;                       // its index; 0 when none was given
    std::string source;                                // unicast IPv4 sender (needs a group)
    bool stripRtp = false;                             // record only the RTP payload
};

// The options, or one line saying what is wrong with them (error empty means they are fine).
struct ParsedCommandLine
{
    CommandLineOptions options;
    std::string error;
};

// Finds the index of the interface with that name or holding that IPv4 address.
using InterfaceResolver = std::function<std::optional<unsigned>(const std::string &nameOrAddress)>;

// The name the program calls itself in its messages.
inline constexpr const char *ProgramName = "halvorn";

// Longest --duration accepted, in seconds (about 31 years): far beyond any real recording, and
// small enough that a deadline of now plus the duration cannot overflow a clock in nanoseconds.
inline constexpr std::int64_t MaxDurationSeconds = 1000000000;

// Reads the arguments (argv without argv[0]) in GNU style: "--name value", "--name=value",
// "-p value", "-pvalue", bundled flags ("-us"), and "--" ending the options. A value is taken
// whole even when it starts with '-' (so "--file -" names standard output). Repeating an option
// keeps the last value. --help and --version end the reading where they stand, as they do in
// GNU tools. The interface is looked up with resolve when its option is read.
ParsedCommandLine ParseCommandLine(const std::vector<std::string> &arguments,
                                   const InterfaceResolver &resolve);

// The --help text: usage, description, options, exit status, examples.
std::string HelpText(const std::string &programName);

// The --version text: the program's name and version.
std::string VersionText();

} // namespace halvorn
