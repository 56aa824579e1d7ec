#include "app/commandline.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#ifndef HALVORN_VERSION
#error "HALVORN_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace halvorn {

namespace {

enum class Option
{
    Port,
    Group,
    Unicast,
    Interface,
    Source,
    File,
    Overwrite,
    StripRtp,
    Start,
    Duration,
    Headless,
    Help,
    Version,
};

struct OptionSpec
{
    Option option;
    const char *longName;
    char shortName; // 0: long form only
    bool takesValue;
};

// Short letters only where the meaning is plain; the rarer options keep their long names, so a
// mistyped letter cannot quietly turn into one of them.
constexpr OptionSpec OptionSpecs[] = {
    {Option::Port, "port", 'p', true},          {Option::Group, "group", 'g', true},
    {Option::Unicast, "unicast", 'u', false},   {Option::Interface, "interface", 'i', true},
    {Option::Source, "source", 0, true},        {Option::File, "file", 'f', true},
    {Option::Overwrite, "overwrite", 0, false}, {Option::Start, "start", 's', false},
    {Option::Duration, "duration", 'd', true},  {Option::Headless, "headless", 0, false},
    {Option::Help, "help", 'h', false},         {Option::Version, "version", 'V', false},
    {Option::StripRtp, "strip-rtp", 0, false},
};

const OptionSpec *FindLong(const std::string &name)
{
    for (const OptionSpec &spec : OptionSpecs)
        if (name == spec.longName)
            return &spec;
    return nullptr;
}

const OptionSpec *FindShort(char letter)
{
    for (const OptionSpec &spec : OptionSpecs)
        if (spec.shortName != 0 && letter == spec.shortName)
            return &spec;
    return nullptr;
}

std::string Message(const std::string &text)
{
    return std::string(ProgramName) + ": " + text;
}

std::string Quoted(const std::string &text)
{
    return "'" + text + "'";
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits only: no sign, no blanks, no hexadecimal. Leading zeros are plain decimal.
std::optional<std::uint16_t> PortFromArgument(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The address in host order, when the text is a dotted IPv4 address. inet_pton takes exactly four
// decimal parts, so "239.1" or "0xef.1.1.1" are not quietly read the way inet_aton would.
std::optional<std::uint32_t> Ipv4FromText(const std::string &text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

bool IsMulticast(std::uint32_t address)
{
    return (address & 0xF0000000u) == 0xE0000000u; // 224.0.0.0/4
}

// A sender's address: not 0.0.0.0, not a group, not the reserved 240.0.0.0/4 or the broadcast.
bool IsUnicastSender(std::uint32_t address)
{
    return address != 0 && address < 0xE0000000u;
}

// Seconds with an optional decimal fraction ("600", "1.5", ".25"), rounded to the millisecond.
// Nothing else: no sign, no exponent, no unit.
std::optional<std::chrono::milliseconds> DurationFromArgument(const std::string &text)
{
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction =
        point == std::string::npos ? std::string() : text.substr(point + 1);
    if (whole.empty() && fraction.empty())
        return std::nullopt;

    std::int64_t seconds = 0;
    for (char c : whole) {
        if (!IsDigit(c))
            return std::nullopt;
        seconds = seconds * 10 + (c - '0');
        if (seconds > MaxDurationSeconds)
            return std::nullopt;
    }
    std::int64_t milliseconds = 0;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        if (!IsDigit(fraction[i]))
            return std::nullopt;
        if (i < 3)
            milliseconds = milliseconds * 10 + (fraction[i] - '0');
        else if (i == 3 && fraction[i] >= '5')
            ++milliseconds; // half a millisecond or more rounds up
    }
    for (std::size_t i = fraction.size(); i < 3; ++i)
        milliseconds *= 10;

    const std::int64_t total = seconds * 1000 + milliseconds;
    if (total < 1 || total > MaxDurationSeconds * 1000)
        return std::nullopt;
    return std::chrono::milliseconds(total);
}

// Reads the arguments one at a time; the first fault found is the one reported.
class Parser
{
public:
    Parser(const std::vector<std::string> &arguments, const InterfaceResolver &resolve)
        : arguments(arguments), resolve(resolve)
    {
    }

    ParsedCommandLine run();

private:
    // Each returns false once error is set.
    bool readLong(const std::string &argument);
    bool readShorts(const std::string &argument);
    bool apply(const OptionSpec &spec, const std::string &typed, const std::string &value);
    bool fail(const std::string &text);
    bool checkCombination();

    bool finished() const { return options.help || options.version; }

    const std::vector<std::string> &arguments;
    const InterfaceResolver &resolve;
    std::size_t next = 0;
    CommandLineOptions options;
    std::string error;
    bool sawGroup = false, sawUnicast = false, sawInterface = false;
};

ParsedCommandLine Parser::run()
{
    bool optionsEnded = false;
    while (next < arguments.size() && !finished()) {
        const std::string &argument = arguments[next++];
        bool fine = true;
        if (!optionsEnded && argument == "--")
            optionsEnded = true;
        else if (!optionsEnded && argument.starts_with("--"))
            fine = readLong(argument);
        else if (!optionsEnded && argument.size() > 1 && argument[0] == '-')
            fine = readShorts(argument);
        else
            fine = fail("unexpected argument " + Quoted(argument));
        if (!fine)
            return {CommandLineOptions(), error};
    }
    if (!finished() && !checkCombination())
        return {CommandLineOptions(), error};
    return {options, std::string()};
}

bool Parser::readLong(const std::string &argument)
{
    const std::size_t equals = argument.find('=');
    const std::string typed = argument.substr(0, equals);
    const OptionSpec *spec = FindLong(typed.substr(2));
    if (spec == nullptr)
        return fail("unknown option " + Quoted(typed));

    if (!spec->takesValue) {
        if (equals != std::string::npos)
            return fail("option " + Quoted(typed) + " takes no value");
        return apply(*spec, typed, std::string());
    }
    if (equals != std::string::npos)
        return apply(*spec, typed, argument.substr(equals + 1));
    if (next >= arguments.size())
        return fail("option " + Quoted(typed) + " needs a value");
    return apply(*spec, typed, arguments[next++]);
}

bool Parser::readShorts(const std::string &argument)
{
    for (std::size_t i = 1; i < argument.size(); ++i) {
        const std::string typed = std::string("-") + argument[i];
        const OptionSpec *spec = FindShort(argument[i]);
        if (spec == nullptr)
            return fail("unknown option " + Quoted(typed));
        if (!spec->takesValue) {
            if (!apply(*spec, typed, std::string()))
                return false;
            if (finished())
                return true;
            continue;
        }
        // The rest of the argument is the value ("-p5000"), or else the next argument is.
        if (i + 1 < argument.size())
            return apply(*spec, typed, argument.substr(i + 1));
        if (next >= arguments.size())
            return fail("option " + Quoted(typed) + " needs a value");
        return apply(*spec, typed, arguments[next++]);
    }
    return true;
}

bool Parser::apply(const OptionSpec &spec, const std::string &typed, const std::string &value)
{
    const std::string invalid = " " + Quoted(value) + " for " + typed;
    switch (spec.option) {
    case Option::Port:
        options.port = PortFromArgument(value);
        if (!options.port)
            return fail("invalid port" + invalid + " (0-65535)");
        return true;
    case Option::Group: {
        const std::optional<std::uint32_t> address = Ipv4FromText(value);
        if (!address || !IsMulticast(*address))
            return fail("invalid group" + invalid +
                        " (IPv4 multicast, 224.0.0.0 to 239.255.255.255)");
        options.multicast = true;
        options.group = value;
        sawGroup = true;
        return true;
    }
    case Option::Unicast:
        options.multicast = false;
        sawUnicast = true;
        return true;
    case Option::Interface: {
        const std::optional<unsigned> index = resolve ? resolve(value) : std::nullopt;
        if (!index || *index == 0)
            return fail("unknown interface" + invalid);
        options.interfaceText = value;
        options.interfaceIndex = *index;
        sawInterface = true;
        return true;
    }
    case Option::Source: {
        const std::optional<std::uint32_t> address = Ipv4FromText(value);
        if (!address || !IsUnicastSender(*address))
            return fail("invalid source" + invalid + " (unicast IPv4 address)");
        options.source = value;
        return true;
    }
    case Option::File:
        if (value.empty())
            return fail("invalid file" + invalid + " (empty name)");
        options.file = value;
        return true;
    case Option::Overwrite:
        options.overwrite = true;
        return true;
    case Option::StripRtp:
        options.stripRtp = true;
        return true;
    case Option::Start:
        options.start = true;
        return true;
    case Option::Duration:
        options.duration = DurationFromArgument(value);
        if (!options.duration)
            return fail("invalid duration" + invalid + " (seconds, 0.001 to " +
                        std::to_string(MaxDurationSeconds) + ")");
        return true;
    case Option::Headless:
        options.headless = true;
        return true;
    case Option::Help:
        options.help = true;
        return true;
    case Option::Version:
        options.version = true;
        return true;
    }
    return fail("unknown option " + Quoted(typed));
}

bool Parser::fail(const std::string &text)
{
    error = Message(text);
    return false;
}

// Faults between options, checked once all of them are read, so their order does not matter.
bool Parser::checkCombination()
{
    if (sawUnicast && sawGroup)
        return fail("options '--group' and '--unicast' cannot be used together");
    if (sawUnicast && !options.source.empty())
        return fail("options '--source' and '--unicast' cannot be used together");
    if (sawUnicast && sawInterface)
        return fail("options '--interface' and '--unicast' cannot be used together");
    if (!options.source.empty() && !sawGroup)
        return fail("option '--source' needs --group");
    if (options.file == "-" && !options.headless)
        return fail("option '--file' with '-' (standard output) needs --headless");
    // Without a window nothing shows where the dump goes or what it records, so a headless run
    // names both rather than falling back on the window's defaults.
    if (options.headless && !options.file)
        return fail("option '--headless' needs --file (a path, or - for standard output)");
    if (options.headless && !sawGroup && !sawUnicast)
        return fail("option '--headless' needs --group or --unicast");
    return true;
}

} // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string> &arguments,
                                   const InterfaceResolver &resolve)
{
    return Parser(arguments, resolve).run();
}

std::string HelpText(const std::string &programName)
{
    // clang-format off
    return "Usage: " + programName + " [OPTION]...\n"
"Record a live UDP stream, sent to a local port or to an IPv4 multicast group,\n"
"into a file byte for byte: the datagrams' payloads back to back, nothing added.\n"
"The window opens with the settings given here filled in, and --start begins\n"
"the capture at once. With --headless no window opens: the capture starts at\n"
"once and runs until --duration has passed or SIGINT, SIGTERM or SIGHUP stops\n"
"it; what it received and lost is then summed up on standard error.\n"
"\n"
"What to receive:\n"
"  -p, --port=PORT          UDP port, 0 to 65535 (default 5000)\n"
"  -g, --group=ADDRESS      join this IPv4 multicast group and receive what is\n"
"                             sent to it (224.0.0.0 to 239.255.255.255)\n"
"  -u, --unicast            listen on the port on every local address\n"
"  -i, --interface=NAME     join the group on this interface, named (eth0) or\n"
"                             given by one of its IPv4 addresses; by default the\n"
"                             kernel picks the one its routes give for the group\n"
"      --source=ADDRESS     receive the group only from this sender\n"
"                             (source-specific multicast); needs --group\n"
"\n"
"Where to write:\n"
"  -f, --file=PATH          write the dump here; - is standard output, with\n"
"                             --headless only (the window's default is\n"
"                             default.dmp beside the program)\n"
"      --overwrite          replace an existing file without asking; without\n"
"                             it the window asks, and a headless run fails\n"
"      --strip-rtp          leave out the RTP header of each datagram: an RTP\n"
"                             transport stream becomes a playable .ts; datagrams\n"
"                             that are not RTP are recorded whole\n"
"\n"
"When:\n"
"  -s, --start              start the capture as soon as the window opens\n"
"  -d, --duration=SECONDS   stop the capture SECONDS after it starts (decimals\n"
"                             allowed: 0.5 is half a second)\n"
"      --headless           record without a window; needs --file, and --group\n"
"                             or --unicast\n"
"\n"
"  -h, --help               display this help and exit\n"
"  -V, --version            output version information and exit\n"
"\n"
"Exit status:\n"
"  0  complete dump\n"
"  1  no data received (the empty file is removed)\n"
"  2  usage error\n"
"  3  incomplete dump: datagrams lost or skipped\n"
"  4  socket fault, including a failed group join\n"
"  5  file fault: cannot create or write the file, or it exists and --overwrite\n"
"     was not given\n"
"  6  recorded completely, but the stream arrived damaged: datagrams missing\n"
"     upstream (RTP), transport stream continuity or sync errors, or more than\n"
"     one sender (status 3 comes first)\n"
"Statuses 1 and 3 to 6 come from a --headless run; the window ends with 0.\n"
"\n"
"Examples:\n"
"  " + programName + " -g 239.1.1.1 -p 5000 -f news.ts --start\n"
"      open the window and record group 239.1.1.1, port 5000, into news.ts\n"
"  " + programName + " --headless -g 239.1.1.1 -p 5000 -d 600 -f /srv/rec/a.ts\n"
"      record ten minutes without a window\n"
"  ssh probe " + programName + " --headless -g 239.1.1.1 -p 5000 -f - > rec.ts\n"
"      record on another machine, over SSH, into a local file\n"
"  " + programName + " --headless -u -p 5000 -f a.ts --overwrite\n"
"      record datagrams sent to port 5000 until Ctrl+C\n"
"\n"
"See halvorn(1) for more.\n";
    // clang-format on
}

std::string VersionText()
{
    return std::string(ProgramName) + " " + HALVORN_VERSION + "\n";
}

} // namespace halvorn
