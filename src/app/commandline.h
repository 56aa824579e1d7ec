#pragma once

// The program's command line: what it accepts, its help and version texts. No Qt here, so the
// options are read (and a usage error reported) before any window or display is touched.

#include "app/exitstatus.h"
#include "capture/startoptions.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// The name the start-up has always given the options.
using CommandLineOptions = StartOptions;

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

// Smallest --rotate-size: far above the longest datagram, so every file holds whole datagrams.
inline constexpr std::uint64_t MinRotateSize = 64u << 10;

// --status-interval above a day would leave a log without a sign of life for too long.
inline constexpr std::uint64_t MaxStatusInterval = 86400;

// --buffer above 16 GiB is more memory than a recording should ever pin (the least is
// MinRecordBufferSize).
inline constexpr std::uint64_t MaxBufferSize = std::uint64_t{16} << 30;

// --rate above 100 Gbit/s is beyond any interface a recording is replayed on.
inline constexpr std::uint64_t MaxRateBitsPerSecond = 100'000'000'000;

// Reads the arguments (argv without argv[0]) with glibc's getopt_long, in GNU style:
// "--name value", "--name=value", "-p value", "-pvalue", bundled flags ("-us"), unambiguous
// abbreviations of long names ("--dur 5"), and "--" ending the options. A value is taken whole
// even when it starts with '-' (so "--file -" names standard output). Repeating an option keeps
// the last value. --help and --version end the reading where they stand, as they do in GNU tools.
// The interface is looked up with resolve when its option is read. Not reentrant: getopt_long
// keeps its place in globals.
ParsedCommandLine ParseCommandLine(const std::vector<std::string> &arguments,
                                   const InterfaceResolver &resolve);

// What an option takes after its name.
enum class OptionValue
{
    None,
    Required,
    Optional, // only joined to it: --loop=3
};

// The run an option belongs to: a recording (the window's or a headless one), a replay (--play),
// or either.
enum class OptionMode
{
    Recording,
    Play,
    Both,
};

// An option as the parser declares it.
struct DeclaredOption
{
    std::string name; // the long name, without "--"
    char letter = 0;  // the short one; 0: none
    OptionValue value = OptionValue::None;
    OptionMode mode = OptionMode::Both;
};

// Every option, in the order --help lists them.
std::vector<DeclaredOption> DeclaredOptions();

// Every long option's name, in the order --help lists them.
std::vector<std::string> LongOptionNames();

// Which program a --help text describes: the one with the window, or the server build's, which
// offers neither the window nor --start.
enum class HelpFor
{
    WindowBuild,
    ServerBuild,
};

// The --help text: usage, description, options, exit statuses, examples.
std::string HelpText(const std::string &programName, HelpFor build = HelpFor::WindowBuild);

// The --version text: the program's name and version.
std::string VersionText();

} // namespace halvorn
