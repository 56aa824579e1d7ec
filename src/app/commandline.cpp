#include "app/commandline.h"

#include "net/ipaddress.h"
#include "net/netinterface.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <string_view>

#ifndef HALVORN_VERSION
#error "HALVORN_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace halvorn {

namespace {

// What getopt_long returns for each option: the short letter where there is one, otherwise a
// number past every character.
enum Option : int
{
    Port = 'p',
    Group = 'g',
    Unicast = 'u',
    Interface = 'i',
    File = 'f',
    Start = 's',
    Duration = 'd',
    Help = 'h',
    Version = 'V',
    Source = 256,
    Overwrite,
    Headless,
    RotateEvery,
    RotateSize,
    Keep,
    KeepFree,
    KeepFor,
    StatusInterval,
    Buffer,
    Format,
    StripRtp,
    Play,
    To,
    Ttl,
    Speed,
    Loop,
    Rate,
    DatagramSize,
    Metrics,
    LogFormat,
    Also,
    AlsoInterface,
    AlsoSource,
    MergeWindow,
};

// Short letters only where the meaning is plain; the rarer options keep their long names, so a
// mistyped letter cannot quietly turn into one of them.
// "-": arguments that are no option come back in place (as 1), so the first fault found is the
// first one on the line; ":" after it: a missing value is told apart from an unknown option.
constexpr const char ShortOptions[] = "-:p:g:ui:f:sd:hV";

// In the order --help lists them.
const option LongOptions[] = {
    {"port", required_argument, nullptr, Port},
    {"group", required_argument, nullptr, Group},
    {"unicast", no_argument, nullptr, Unicast},
    {"interface", required_argument, nullptr, Interface},
    {"source", required_argument, nullptr, Source},
    {"also", required_argument, nullptr, Also},
    {"also-interface", required_argument, nullptr, AlsoInterface},
    {"also-source", required_argument, nullptr, AlsoSource},
    {"merge-window", required_argument, nullptr, MergeWindow},
    {"file", required_argument, nullptr, File},
    {"overwrite", no_argument, nullptr, Overwrite},
    {"format", required_argument, nullptr, Format},
    {"strip-rtp", no_argument, nullptr, StripRtp},
    {"rotate-every", required_argument, nullptr, RotateEvery},
    {"rotate-size", required_argument, nullptr, RotateSize},
    {"keep", required_argument, nullptr, Keep},
    {"keep-free", required_argument, nullptr, KeepFree},
    {"keep-for", required_argument, nullptr, KeepFor},
    {"buffer", required_argument, nullptr, Buffer},
    {"metrics", required_argument, nullptr, Metrics},
    {"log-format", required_argument, nullptr, LogFormat},
    {"start", no_argument, nullptr, Start},
    {"duration", required_argument, nullptr, Duration},
    {"headless", no_argument, nullptr, Headless},
    {"status-interval", required_argument, nullptr, StatusInterval},
    {"play", required_argument, nullptr, Play},
    {"to", required_argument, nullptr, To},
    {"ttl", required_argument, nullptr, Ttl},
    {"speed", required_argument, nullptr, Speed},
    {"loop", optional_argument, nullptr, Loop},
    {"rate", required_argument, nullptr, Rate},
    {"datagram-size", required_argument, nullptr, DatagramSize},
    {"help", no_argument, nullptr, Help},
    {"version", no_argument, nullptr, Version},
    {nullptr, 0, nullptr, 0},
};

// Options that only make sense when receiving, refused with --play; and those of --play alone.
constexpr Option RecordingOptions[] = {Headless,   Start,       Port,      Group,    Unicast,
                                       Source,     File,        Overwrite, Duration, RotateEvery,
                                       RotateSize, Keep,        KeepFree,  KeepFor,  StatusInterval,
                                       Buffer,     Format,      StripRtp,  Also,     AlsoInterface,
                                       AlsoSource, MergeWindow, Metrics,   LogFormat};
constexpr Option PlayOptions[] = {To, Ttl, Speed, Loop, Rate, DatagramSize};

const option *FindOption(int value)
{
    for (const option *entry = LongOptions; entry->name != nullptr; ++entry)
        if (entry->val == value)
            return entry;
    return nullptr;
}

std::string LongName(int value)
{
    const option *entry = FindOption(value);
    return entry == nullptr ? std::string() : std::string("--") + entry->name;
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
std::optional<std::uint64_t> NumberFromText(std::string_view text, std::uint64_t max)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Port 0 is refused: the system would pick a free port at random, where nothing is sent.
std::optional<std::uint16_t> PortFromArgument(const std::string &text)
{
    const std::optional<std::uint64_t> value = NumberFromText(text, 65535);
    if (!value || *value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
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

bool IsIpv4Multicast(std::uint32_t address)
{
    return (address & 0xF0000000u) == 0xE0000000u; // 224.0.0.0/4
}

// A sender's address: not 0.0.0.0, not a group, not the reserved 240.0.0.0/4 or the broadcast.
bool IsIpv4Sender(std::uint32_t address)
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

// The text's number times the unit its last character names, when it names one of units (each
// with its multiplier); without a unit the multiplier is 1. Nothing above max.
struct Unit
{
    char letter;
    std::uint64_t multiplier;
};

template <std::size_t N>
std::optional<std::uint64_t> NumberWithUnit(std::string_view text, const Unit (&units)[N],
                                            std::uint64_t max)
{
    std::uint64_t multiplier = 1;
    if (!text.empty() && !IsDigit(text.back())) {
        multiplier = 0;
        for (const Unit &unit : units)
            if (text.back() == unit.letter)
                multiplier = unit.multiplier;
        if (multiplier == 0)
            return std::nullopt;
        text.remove_suffix(1);
    }
    const std::optional<std::uint64_t> number = NumberFromText(text, max / multiplier);
    if (!number)
        return std::nullopt;
    return *number * multiplier;
}

// Whole seconds, or a whole number with s, m, h or d: "90s", "30m", "1h", "1d"; at least a second.
std::optional<std::chrono::seconds> IntervalFromArgument(const std::string &text)
{
    static constexpr Unit Units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    const std::optional<std::uint64_t> seconds =
        NumberWithUnit(text, Units, static_cast<std::uint64_t>(MaxDurationSeconds));
    if (!seconds || *seconds == 0)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

// Bytes, or a whole number with K, M, G or T (powers of 1024, either case: "500M", "2g").
std::optional<std::uint64_t> SizeFromArgument(const std::string &text, std::uint64_t min,
                                              std::uint64_t max)
{
    static constexpr Unit Units[] = {{'K', 1ull << 10}, {'M', 1ull << 20}, {'G', 1ull << 30},
                                     {'T', 1ull << 40}, {'k', 1ull << 10}, {'m', 1ull << 20},
                                     {'g', 1ull << 30}, {'t', 1ull << 40}};
    const std::optional<std::uint64_t> bytes = NumberWithUnit(text, Units, max);
    if (!bytes || *bytes < min)
        return std::nullopt;
    return bytes;
}

// The largest number a size option could mean; the real bound is each option's own.
constexpr std::uint64_t AnySize = std::numeric_limits<std::uint64_t>::max();

// Bits per second, with an optional decimal fraction and k, M or G (powers of 1000): "20M",
// "2.5M", "800k". At least one bit per second.
std::optional<std::uint64_t> RateFromArgument(std::string text)
{
    std::uint64_t multiplier = 1;
    if (!text.empty() && !IsDigit(text.back()) && text.back() != '.') {
        switch (text.back()) {
        case 'k':
        case 'K':
            multiplier = 1'000;
            break;
        case 'M':
            multiplier = 1'000'000;
            break;
        case 'G':
            multiplier = 1'000'000'000;
            break;
        default:
            return std::nullopt;
        }
        text.pop_back();
    }
    const std::size_t point = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, point);
    const std::string_view fraction =
        point == std::string::npos ? std::string_view() : std::string_view(text).substr(point + 1);
    if (whole.empty() && fraction.empty())
        return std::nullopt;
    const std::optional<std::uint64_t> wholeValue =
        whole.empty() ? std::optional<std::uint64_t>(0)
                      : NumberFromText(whole, MaxRateBitsPerSecond / multiplier);
    if (!wholeValue)
        return std::nullopt;
    // Digits below a bit per second are dropped; nine are all a multiplier of 10^9 can use.
    std::uint64_t fractionBits = 0;
    if (!fraction.empty()) {
        std::uint64_t scale = 1;
        std::uint64_t kept = 0;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            if (!IsDigit(fraction[i]))
                return std::nullopt;
            if (i < 9) {
                kept = kept * 10 + static_cast<std::uint64_t>(fraction[i] - '0');
                scale *= 10;
            }
        }
        fractionBits = kept * multiplier / scale;
    }
    const std::uint64_t bits = *wholeValue * multiplier + fractionBits;
    if (bits == 0 || bits > MaxRateBitsPerSecond)
        return std::nullopt;
    return bits;
}

// A positive decimal number, at most MaxSpeed: "2", "0.5", ".25". No sign, no exponent.
std::optional<double> SpeedFromArgument(const std::string &text)
{
    if (text.empty() || text == "." || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.'))
        return std::nullopt;
    double value = 0;
    const char *end = text.data() + text.size();
    const std::from_chars_result result =
        std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr != end || !(value > 0) || value > MaxSpeed)
        return std::nullopt;
    return value;
}

// An IPv6 address's text holds colons; that of an IPv4 address or a name holds none.
bool LooksIpv6(std::string_view text)
{
    return text.find(':') != std::string_view::npos;
}

// What is wrong with a destination that EndpointFromText did not take, as a hint: an IPv6 form
// is told the IPv6 way, anything else the way it always was.
std::string DestinationHint(const std::string &text)
{
    const std::size_t colon = text.rfind(':');
    const bool unbracketedIpv6 = colon != std::string::npos &&
                                 ZonedAddressFromText(text.substr(0, colon)) &&
                                 LooksIpv6(text.substr(0, colon));
    if (text.starts_with('[') || unbracketedIpv6)
        return " (IPv6 [ADDRESS]:PORT, the address in brackets, a group or a host; port 1-65535)";
    return " (IPv4 ADDRESS:PORT, a group or a host; port 1-65535)";
}

// The second path as --also names it: a group with :PORT when its port differs from the first
// path's (an IPv6 group then in brackets: [ff3e::1]:5002), or a port alone for unicast.
struct AlsoTarget
{
    std::optional<ZonedAddress> group; // none: a port alone
    std::string groupText;             // the group as given, with its zone, without brackets
    std::uint16_t port = 0;            // 0: the first path's
};
std::optional<AlsoTarget> AlsoTargetFromText(const std::string &text)
{
    const auto isGroup = [](const std::optional<ZonedAddress> &address, bool ipv6) {
        return address && address->address.isIpv4() != ipv6 && IsMulticast(address->address);
    };
    AlsoTarget target;
    if (text.starts_with('[')) {
        const std::optional<Endpoint> endpoint = EndpointFromText(text);
        if (!endpoint || !isGroup(endpoint->host, true))
            return std::nullopt;
        target.group = endpoint->host;
        target.groupText = text.substr(1, text.rfind(']') - 1);
        target.port = endpoint->port;
        return target;
    }
    if (text.find(':') != text.rfind(':')) {
        // IPv6 (an address has two colons at least) without brackets: every colon is the
        // address's, and there is no port.
        target.group = ZonedAddressFromText(text);
        target.groupText = text;
        return isGroup(target.group, true) ? std::optional(target) : std::nullopt;
    }
    const std::size_t colon = text.find(':');
    const std::string address = text.substr(0, colon);
    if (colon == std::string::npos && !Ipv4FromText(address)) {
        const std::optional<std::uint16_t> port = PortFromArgument(text);
        if (!port)
            return std::nullopt;
        target.port = *port;
        return target;
    }
    target.group = ZonedAddressFromText(address);
    target.groupText = address;
    if (colon != std::string::npos) {
        const std::optional<std::uint16_t> port = PortFromArgument(text.substr(colon + 1));
        if (!port)
            return std::nullopt;
        target.port = *port;
    }
    return isGroup(target.group, false) ? std::optional(target) : std::nullopt;
}

// Reads the arguments one at a time; the first fault found is the one reported.
class Parser
{
public:
    Parser(const std::vector<std::string> &arguments, const InterfaceResolver &resolve)
        : resolve(resolve)
    {
        // getopt_long wants argv as main has it: the program's name first, writable strings.
        texts.reserve(arguments.size() + 1);
        texts.push_back(ProgramName);
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        for (std::string &text : texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
    }

    ParsedCommandLine run();

private:
    // Each returns false once error is set.
    bool readFault(int got);
    bool apply(int option, const std::string &typed, const char *value);
    bool fail(const std::string &text);
    bool checkPlay();
    bool checkCombination();
    bool zoneIndex(const ZonedAddress &address, unsigned &index);
    bool interfaceOfLink(const std::string &option, const std::string &text, unsigned zone)
    {
        return interfaceOfLink(option, text, zone, Interface, options.interfaceIndex,
                               options.interfaceText);
    }
    bool interfaceOfLink(const std::string &option, const std::string &text, unsigned zone,
                         Option interfaceOption, unsigned &interfaceIndex,
                         const std::string &interfaceText);
    bool checkAlso();

    bool finished() const { return options.help || options.version; }
    AlsoPath &alsoPath()
    {
        if (!options.also)
            options.also.emplace();
        return *options.also;
    }
    bool saw(int option) const { return seen.count(option) != 0; }
    // The argument getopt_long has just read.
    std::string lastArgument() const { return texts[static_cast<std::size_t>(optind - 1)]; }

    const InterfaceResolver &resolve;
    std::vector<std::string> texts;
    std::vector<char *> argv;
    CommandLineOptions options;
    std::string error;
    std::set<int> seen;
    // The interfaces named by the zones of --group and --to ("ff02::1%eth1"); 0: no zone.
    unsigned groupZone = 0;
    unsigned toZone = 0;
    unsigned alsoZone = 0; // --also's
    // The usage fault for an --interface that is not there (yet); empty when it was found.
    std::string missingInterface;
    std::string missingAlsoInterface;
};

ParsedCommandLine Parser::run()
{
    // Its messages would not say what ours do; the faults come back as ':' and '?' instead.
    opterr = 0;
    // Zero, not one: getopt_long then also forgets where it was inside a bundle of letters.
    optind = 0;
    const int argc = static_cast<int>(texts.size());
    while (!finished()) {
        int index = -1;
        const int got = getopt_long(argc, argv.data(), ShortOptions, LongOptions, &index);
        if (got == -1)
            break;
        bool fine = true;
        if (got == 1)
            fine = fail("unexpected argument " + Quoted(optarg));
        else if (got == ':' || got == '?')
            fine = readFault(got);
        else
            fine = apply(got, index >= 0 ? LongName(got) : std::string("-") + char(got), optarg);
        if (!fine)
            return {CommandLineOptions(), error};
    }
    // Whatever follows "--" is no option, and the program takes no other argument.
    if (!finished() && optind < argc)
        fail("unexpected argument " + Quoted(texts[static_cast<std::size_t>(optind)]));
    if (error.empty() && !finished())
        checkCombination();
    if (!error.empty())
        return {CommandLineOptions(), error};
    return {options, std::string()};
}

// Words getopt_long only hints at: a missing value (':'), an unknown or ambiguous long name, a
// value given to a flag, or an unknown letter ('?').
bool Parser::readFault(int got)
{
    const std::string argument = lastArgument();
    const bool longForm = argument.starts_with("--");
    if (got == ':') {
        const std::string typed =
            longForm ? LongName(optopt) : std::string("-") + static_cast<char>(optopt);
        return fail("option " + Quoted(typed) + " needs a value");
    }
    if (optopt == 0) {
        const std::string name = argument.substr(2, argument.find('=') - 2);
        std::string candidates;
        for (const option *entry = LongOptions; entry->name != nullptr && !name.empty(); ++entry)
            if (std::string_view(entry->name).starts_with(name))
                candidates += " '--" + std::string(entry->name) + "'";
        if (std::count(candidates.begin(), candidates.end(), ' ') > 1)
            return fail("option " + Quoted("--" + name) +
                        " is ambiguous; possibilities:" + candidates);
        return fail("unknown option " + Quoted("--" + name));
    }
    // A letter that is no option's is never the value of a long option, so this is a long one.
    if (FindOption(optopt) != nullptr && longForm)
        return fail("option " + Quoted(LongName(optopt)) + " takes no value");
    return fail("unknown option " + Quoted(std::string("-") + static_cast<char>(optopt)));
}

bool Parser::apply(int option, const std::string &typed, const char *valueText)
{
    seen.insert(option);
    const std::string value = valueText == nullptr ? std::string() : std::string(valueText);
    const std::string invalid = " " + Quoted(value) + " for " + typed;
    switch (option) {
    case Port:
        options.port = PortFromArgument(value);
        if (!options.port)
            return fail("invalid port" + invalid + " (1-65535)");
        return true;
    case Group: {
        if (LooksIpv6(value)) {
            const std::optional<ZonedAddress> address = ZonedAddressFromText(value);
            if (!address || address->address.isIpv4() || !IsMulticast(address->address))
                return fail("invalid group" + invalid + " (IPv6 multicast, ff00::/8)");
            if (!zoneIndex(*address, groupZone))
                return fail("invalid group" + invalid + " (no interface " + Quoted(address->zone) +
                            ")");
        } else {
            const std::optional<std::uint32_t> address = Ipv4FromText(value);
            if (!address || !IsIpv4Multicast(*address))
                return fail("invalid group" + invalid +
                            " (IPv4 multicast, 224.0.0.0 to 239.255.255.255)");
            groupZone = 0;
        }
        options.multicast = true;
        options.group = value;
        return true;
    }
    case Unicast:
        options.multicast = false;
        return true;
    case Interface: {
        const unsigned index = resolve ? resolve(value).value_or(0) : 0;
        if (index == 0 && !CouldNameInterface(value))
            return fail("unknown interface" + invalid);
        options.interfaceText = value;
        options.interfaceIndex = index;
        // A headless run looks for it again when it joins, so that a service started before its
        // interface exists fails with a fault it retries, not with a usage error.
        missingInterface = options.interfaceIndex == 0 ? "unknown interface" + invalid : "";
        return true;
    }
    case Source: {
        if (LooksIpv6(value)) {
            const std::optional<IpAddress> address = AddressFromText(value);
            if (!address || address->isIpv4() || !IsUnicastSender(*address))
                return fail("invalid source" + invalid + " (unicast IPv6 address)");
        } else {
            const std::optional<std::uint32_t> address = Ipv4FromText(value);
            if (!address || !IsIpv4Sender(*address))
                return fail("invalid source" + invalid + " (unicast IPv4 address)");
        }
        options.source = value;
        return true;
    }
    case Also: {
        // A group or a port alone; which one the first path needs is checked once all are read.
        const std::optional<AlsoTarget> target = AlsoTargetFromText(value);
        if (!target)
            return fail("invalid path" + invalid +
                        " (a group, with :PORT if its port differs, an IPv6 one then in "
                        "brackets: [GROUP]:PORT; or a PORT for --unicast)");
        AlsoPath &also = alsoPath();
        also.group = target->groupText;
        also.port = target->port;
        alsoZone = 0;
        if (target->group && !zoneIndex(*target->group, alsoZone))
            return fail("invalid path" + invalid + " (no interface " + Quoted(target->group->zone) +
                        ")");
        return true;
    }
    case AlsoInterface: {
        // Looked for again at the join, as --interface is.
        const unsigned index = resolve ? resolve(value).value_or(0) : 0;
        if (index == 0 && !CouldNameInterface(value))
            return fail("unknown interface" + invalid);
        alsoPath().interfaceText = value;
        alsoPath().interfaceIndex = index;
        missingAlsoInterface = index == 0 ? "unknown interface" + invalid : "";
        return true;
    }
    case AlsoSource: {
        if (LooksIpv6(value)) {
            const std::optional<IpAddress> address = AddressFromText(value);
            if (!address || address->isIpv4() || !IsUnicastSender(*address))
                return fail("invalid source" + invalid + " (unicast IPv6 address)");
        } else {
            const std::optional<std::uint32_t> address = Ipv4FromText(value);
            if (!address || !IsIpv4Sender(*address))
                return fail("invalid source" + invalid + " (unicast IPv4 address)");
        }
        alsoPath().source = value;
        return true;
    }
    case MergeWindow: {
        const std::optional<std::uint64_t> ms =
            NumberFromText(value, static_cast<std::uint64_t>(MaxMergeWindow.count()));
        if (!ms || *ms == 0)
            return fail("invalid window" + invalid + " (milliseconds, 1 to " +
                        std::to_string(MaxMergeWindow.count()) + ")");
        options.mergeWindow = std::chrono::milliseconds(*ms);
        return true;
    }
    case File:
        if (value.empty())
            return fail("invalid file" + invalid + " (empty name)");
        options.file = value;
        return true;
    case Overwrite:
        options.overwrite = true;
        return true;
    case Start:
        options.start = true;
        return true;
    case Duration:
        options.duration = DurationFromArgument(value);
        if (!options.duration)
            return fail("invalid duration" + invalid + " (seconds, 0.001 to " +
                        std::to_string(MaxDurationSeconds) + ")");
        return true;
    case Headless:
        options.headless = true;
        return true;
    case RotateEvery:
        options.rotateEvery = IntervalFromArgument(value);
        if (!options.rotateEvery)
            return fail("invalid interval" + invalid +
                        " (seconds, or with s, m, h or d: 90s, 30m, 1h; at least 1 s)");
        return true;
    case RotateSize:
        options.rotateSize = SizeFromArgument(value, MinRotateSize, AnySize);
        if (!options.rotateSize)
            return fail("invalid size" + invalid + " (bytes, or with K, M, G or T; at least 64K)");
        return true;
    case Keep: {
        const std::optional<std::uint64_t> count =
            NumberFromText(value, std::numeric_limits<unsigned>::max());
        if (!count || *count == 0)
            return fail("invalid count" + invalid + " (a whole number, at least 1)");
        options.keep = static_cast<unsigned>(*count);
        return true;
    }
    case KeepFree:
        options.keepFree = SizeFromArgument(value, 1, AnySize);
        if (!options.keepFree)
            return fail("invalid size" + invalid + " (bytes, or with K, M, G or T: 10G)");
        return true;
    case KeepFor:
        options.keepFor = IntervalFromArgument(value);
        if (!options.keepFor)
            return fail("invalid age" + invalid +
                        " (seconds, or with s, m, h or d: 36h, 7d; at least 1 s)");
        return true;
    case StatusInterval: {
        const std::optional<std::uint64_t> seconds = NumberFromText(value, MaxStatusInterval);
        if (!seconds)
            return fail("invalid interval" + invalid + " (whole seconds, 0 to " +
                        std::to_string(MaxStatusInterval) + "; 0: events only)");
        options.statusInterval = std::chrono::seconds(*seconds);
        return true;
    }
    case Buffer: {
        const std::optional<std::uint64_t> size = SizeFromArgument(
            value, MinBufferSize,
            std::min<std::uint64_t>(MaxBufferSize, std::numeric_limits<std::size_t>::max()));
        if (!size)
            return fail("invalid size" + invalid + " (1M to 16G; bytes, or with K, M or G)");
        options.bufferSize = static_cast<std::size_t>(*size);
        return true;
    }
    case Format:
        if (value == "raw")
            options.format = DumpFormat::Raw;
        else if (value == "pcap")
            options.format = DumpFormat::Pcap;
        else
            return fail("invalid format" + invalid + " (raw or pcap)");
        return true;
    case StripRtp:
        options.stripRtp = true;
        return true;
    case Metrics:
        options.metrics = ListenAddressFromText(value);
        if (!options.metrics)
            return fail("invalid address" + invalid +
                        " (IPv4 ADDRESS:PORT or [IPv6 ADDRESS]:PORT; port 1-65535)");
        return true;
    case LogFormat:
        if (value == "text")
            options.jsonLog = false;
        else if (value == "json")
            options.jsonLog = true;
        else
            return fail("invalid log format" + invalid + " (text or json)");
        return true;
    case Play:
        if (value.empty())
            return fail("invalid file" + invalid + " (empty name)");
        options.playFile = value;
        return true;
    case To: {
        const std::optional<Endpoint> destination = EndpointFromText(value);
        if (!destination ||
            !(IsMulticast(destination->host.address) || IsUnicastSender(destination->host.address)))
            return fail("invalid destination" + invalid + DestinationHint(value));
        if (!zoneIndex(destination->host, toZone))
            return fail("invalid destination" + invalid + " (no interface " +
                        Quoted(destination->host.zone) + ")");
        options.playTo = value;
        options.playAddress = AddressText(destination->host.address);
        options.playPort = destination->port;
        return true;
    }
    case Ttl: {
        const std::optional<std::uint64_t> ttl = NumberFromText(value, 255);
        if (!ttl)
            return fail("invalid TTL" + invalid + " (0-255)");
        options.ttl = static_cast<int>(*ttl);
        return true;
    }
    case Speed: {
        const std::optional<double> speed = SpeedFromArgument(value);
        if (!speed)
            return fail("invalid speed" + invalid + " (a number above 0, at most 1000)");
        // Slower still, a replay's due times would outrun the clock's range.
        if (*speed < MinSpeed)
            return fail("invalid speed" + invalid +
                        " (at least 0.001: slower than the clock keeps)");
        options.speed = *speed;
        return true;
    }
    case Loop: {
        if (valueText == nullptr) {
            options.loopCount = 0; // until stopped
            return true;
        }
        const std::optional<std::uint64_t> count =
            NumberFromText(value, std::numeric_limits<unsigned>::max());
        if (!count)
            return fail("invalid count" + invalid + " (a whole number; 0 repeats until stopped)");
        options.loopCount = static_cast<unsigned>(*count);
        return true;
    }
    case Rate:
        options.rateBitsPerSecond = RateFromArgument(value);
        if (!options.rateBitsPerSecond)
            return fail("invalid rate" + invalid +
                        " (bits per second, or with k, M or G; at most 100G)");
        return true;
    case DatagramSize: {
        const std::optional<std::uint64_t> size = NumberFromText(value, MaxSendDatagramSize);
        if (!size || *size == 0)
            return fail("invalid size" + invalid + " (1-65507)");
        options.datagramSize = static_cast<std::size_t>(*size);
        return true;
    }
    case Help:
        options.help = true;
        return true;
    case Version:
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

// Sending a recording is a mode of its own, like --headless: nothing is received or written.
bool Parser::checkPlay()
{
    if (options.playFile) {
        for (const Option option : RecordingOptions)
            if (saw(option))
                return fail("option " + Quoted(LongName(option)) +
                            " is for recording; it cannot be used with --play");
        if (!saw(To))
            return fail("option '--play' needs --to (ADDRESS:PORT)");
        const std::optional<IpAddress> address = AddressFromText(options.playAddress);
        const bool group = address && IsMulticast(*address);
        if (saw(Interface) && !group)
            return fail("option '--interface' with --play needs a group address for --to");
        // A group leaves on the zone's interface; a host is reached through it.
        if (address && NeedsInterface(*address) && group &&
            !interfaceOfLink("--to", options.playTo, toZone))
            return false;
        if (address && NeedsInterface(*address) && !group) {
            if (toZone == 0)
                return fail(Quoted(options.playTo) +
                            " for --to is valid on one link only: name its interface as a zone "
                            "after the address ([fe80::1%eth0]:5000)");
            options.playScopeId = toZone;
        }
        if (saw(Rate) && saw(Speed))
            return fail("options '--rate' and '--speed' cannot be used together");
        return true;
    }
    for (const Option option : PlayOptions)
        if (saw(option))
            return fail("option " + Quoted(LongName(option)) + " needs --play");
    return true;
}

// Faults between options, checked once all of them are read, so their order does not matter.
bool Parser::checkCombination()
{
    if (!checkPlay())
        return false;
    // Only a headless recording waits for its interface: the window and a replay are started by
    // someone who can name another one.
    for (const std::string &missing : {missingInterface, missingAlsoInterface})
        if (!missing.empty() && (options.playFile || !options.headless))
            return fail(missing);
    if (options.playFile)
        return true;
    const bool sawGroup = saw(Group), sawUnicast = saw(Unicast);
    if (sawUnicast && sawGroup)
        return fail("options '--group' and '--unicast' cannot be used together");
    if (sawUnicast && !options.source.empty())
        return fail("options '--source' and '--unicast' cannot be used together");
    if (sawUnicast && saw(Interface))
        return fail("options '--interface' and '--unicast' cannot be used together");
    if (!options.source.empty() && !sawGroup)
        return fail("option '--source' needs --group");
    if (!options.source.empty() && LooksIpv6(options.source) != LooksIpv6(options.group))
        return fail("options '--group' and '--source' need addresses of one family: " +
                    Quoted(options.group) + " and " + Quoted(options.source) + " are not");
    const std::optional<ZonedAddress> group = ZonedAddressFromText(options.group);
    if (sawGroup && group && NeedsInterface(group->address) &&
        !interfaceOfLink("--group", options.group, groupZone))
        return false;
    if (options.file == "-" && !options.headless)
        return fail("option '--file' with '-' (standard output) needs --headless");
    // Without a window nothing shows where the dump goes or what it records, so a headless run
    // names both rather than falling back on the window's defaults.
    if (options.headless && !options.file)
        return fail("option '--headless' needs --file (a path, or - for standard output)");
    if (options.headless && !sawGroup && !sawUnicast)
        return fail("option '--headless' needs --group or --unicast");
    // Files are cut by closing one and opening the next: a pipe cannot be cut.
    for (const Option option : {RotateEvery, RotateSize})
        if (saw(option) && options.file == "-")
            return fail("option " + Quoted(LongName(option)) +
                        " cannot cut standard output; give --file a path");
    for (const Option option : {Keep, KeepFree, KeepFor})
        if (saw(option) && !saw(RotateEvery) && !saw(RotateSize))
            return fail("option " + Quoted(LongName(option)) +
                        " needs --rotate-every or --rotate-size");
    if (saw(StatusInterval) && !options.headless)
        return fail("option '--status-interval' needs --headless");
    // The window writes no log.
    if (saw(LogFormat) && !options.headless)
        return fail("option '--log-format' needs --headless");
    return checkAlso();
}

// The second path: its own options need it, and it must be another path than the first.
bool Parser::checkAlso()
{
    for (const Option option : {AlsoInterface, AlsoSource, MergeWindow})
        if (saw(option) && !saw(Also))
            return fail("option " + Quoted(LongName(option)) + " needs --also");
    if (!saw(Also))
        return true;
    AlsoPath &also = *options.also;
    // The window's fields can be changed before Dump, but the second path is said against the
    // first as the command line gives it.
    if (!options.multicast)
        return fail("option '--also' needs --group or --unicast");
    const bool multicast = options.multicast.value_or(false);
    if (!multicast) {
        if (!also.group.empty())
            return fail("option '--also' with --unicast takes a PORT");
        for (const Option option : {AlsoInterface, AlsoSource})
            if (saw(option))
                return fail("option " + Quoted(LongName(option)) + " needs a group for --also");
    } else if (also.group.empty()) {
        return fail("option '--also' with --group takes a group (GROUP[:PORT], [GROUP]:PORT)");
    }
    // Each path is its own join: the second may be of the other family than the first, but its
    // source is of its own group's.
    if (!also.source.empty() && LooksIpv6(also.source) != LooksIpv6(also.group))
        return fail("options '--also' and '--also-source' need addresses of one family: " +
                    Quoted(also.group) + " and " + Quoted(also.source) + " are not");
    const std::optional<ZonedAddress> group = ZonedAddressFromText(also.group);
    if (group && NeedsInterface(group->address) &&
        !interfaceOfLink("--also", also.group, alsoZone, AlsoInterface, also.interfaceIndex,
                         also.interfaceText))
        return false;
    const std::uint16_t port = options.port.value_or(5000);
    const bool samePort = also.port == 0 || also.port == port;
    const std::optional<ZonedAddress> firstGroup = ZonedAddressFromText(options.group);
    const bool sameGroup = group && firstGroup && group->address == firstGroup->address;
    const bool sameStream =
        samePort && (!multicast || (sameGroup && also.interfaceIndex == options.interfaceIndex &&
                                    also.source == options.source));
    if (sameStream)
        return fail("option '--also' names the first path again; give it another group, port, "
                    "interface or source");
    return true;
}

// The interface a zone names, looked up as --interface is; true without a zone.
bool Parser::zoneIndex(const ZonedAddress &address, unsigned &index)
{
    index = 0;
    if (address.zone.empty())
        return true;
    const std::optional<unsigned> found = resolve ? resolve(address.zone) : std::nullopt;
    if (!found || *found == 0)
        return false;
    index = *found;
    return true;
}

// An address valid on one link only is used on the interface its zone or --interface names, and
// never on one the routes happen to pick. The zone becomes the interface when --interface is not
// given.
bool Parser::interfaceOfLink(const std::string &option, const std::string &text, unsigned zone,
                             Option interfaceOption, unsigned &interfaceIndex,
                             const std::string &interfaceText)
{
    const std::string interfaceName = LongName(interfaceOption);
    if (zone == 0 && !saw(interfaceOption))
        return fail(Quoted(text) + " for " + option +
                    " is valid on one link only: name its interface with " + interfaceName +
                    ", or as a zone after the address (ff02::1%eth0)");
    if (zone != 0 && saw(interfaceOption) && zone != interfaceIndex)
        return fail(Quoted(text) + " for " + option + " names another interface than " +
                    Quoted(interfaceText) + " for " + interfaceName);
    if (zone != 0 && !saw(interfaceOption))
        interfaceIndex = zone;
    return true;
}

} // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string> &arguments,
                                   const InterfaceResolver &resolve)
{
    return Parser(arguments, resolve).run();
}

std::vector<std::string> LongOptionNames()
{
    std::vector<std::string> names;
    for (const option *entry = LongOptions; entry->name != nullptr; ++entry)
        names.emplace_back(entry->name);
    return names;
}

std::string HelpText(const std::string &programName, HelpFor build)
{
    const bool window = build == HelpFor::WindowBuild;
    // The text of the build with the window, or of the one without.
    const auto either = [window](const char *withWindow, const char *without) {
        return std::string(window ? withWindow : without);
    };
    // clang-format off
    return "Usage: " + programName + " [OPTION]...\n"
"  or:  " + programName + " --play=FILE --to=ADDRESS:PORT [OPTION]...\n"
"Record a live UDP stream, sent to a local port or to a multicast group (IPv4\n"
"or IPv6), into a file byte for byte: the datagrams' payloads back to back,\n"
"nothing added.\n"
+ either(
"The window opens with the settings given here filled in, and --start begins\n"
"the capture at once. With --headless no window opens: the capture starts at\n"
"once and runs until --duration has passed or SIGINT, SIGTERM or SIGHUP stops\n"
"it; what it received and lost is then summed up on standard error.\n"
"With --play no window opens either: the file is sent to ADDRESS:PORT.\n",
"This build has no window: --headless records. The capture starts at once and\n"
"runs until --duration has passed or SIGINT, SIGTERM or SIGHUP stops it; what\n"
"it received and lost is then summed up on standard error.\n"
"With --play the file is sent to ADDRESS:PORT instead.\n") +
"\n"
"A long option's name may be shortened to any start that no other name shares.\n"
"\n"
"What to receive:\n"
"  -p, --port=PORT          UDP port, 1 to 65535 (default 5000)\n"
"  -g, --group=ADDRESS      join this multicast group and receive what is sent\n"
"                             to it: IPv4 (224.0.0.0 to 239.255.255.255) or\n"
"                             IPv6 (ff3e::8000:1); a link-local IPv6 group\n"
"                             needs its interface (ff02::1%eth0, or --interface)\n"
"  -u, --unicast            listen on the port on every local address, IPv4\n"
"                             and IPv6\n"
"  -i, --interface=NAME     join the group on this interface, named (eth0) or\n"
"                             given by one of its addresses; by default the\n"
"                             kernel picks the one its routes give for the\n"
"                             group; with --headless, one that is not there yet\n"
"                             or has no address of the group's family is a\n"
"                             socket fault\n"
"      --source=ADDRESS     receive the group only from this sender, of the\n"
"                             group's family (source-specific multicast); needs\n"
"                             --group\n"
"      --also=GROUP[:PORT]  receive the same RTP stream on a second path too\n"
"                             (IPv6: GROUP or [GROUP]:PORT; with --unicast:\n"
"                             --also=PORT) and record the two merged by\n"
"                             sequence number: each datagram once, whichever\n"
"                             path delivered it first; needs --group or\n"
"                             --unicast; the port defaults to --port\n"
"      --also-interface=NAME  join the second path's group on this interface\n"
"      --also-source=ADDRESS  receive the second path's group only from this\n"
"                             sender, of that group's family\n"
"      --merge-window=MS    how long a datagram missing from one path is waited\n"
"                             for on the other, 1 to 1000 ms (default 150)\n"
"\n"
"Where to write:\n"
+ either(
"  -f, --file=PATH          write the dump here; - is standard output, with\n"
"                             --headless only (the window's default is\n"
"                             default.dmp beside the program);\n",
"  -f, --file=PATH          write the dump here; - is standard output;\n") +
"                             PATH is used as it is, unless files are cut:\n"
"                             then strftime conversions such as %Y%m%d-%H%M%S\n"
"                             are expanded as each file is opened\n"
+ either(
"      --overwrite          replace an existing file without asking; without\n"
"                             it the window asks, and a headless run fails\n",
"      --overwrite          replace an existing file; without it the run fails\n") +
"      --format=FORMAT      raw: the payloads back to back (the default);\n"
"                             pcap: each datagram with its time and length\n"
"      --strip-rtp          record the RTP payloads, without their headers\n"
"      --rotate-every=TIME  start a new file at every multiple of TIME on the\n"
"                             local clock: seconds, or a number with s, m, h\n"
"                             or d (90s, 30m, 1h)\n"
"      --rotate-size=SIZE   start a new file before one would grow past SIZE:\n"
"                             bytes, or a number with K, M, G or T (powers of\n"
"                             1024: 500M, 2G); at least 64K\n"
"      --keep=N             keep the N newest files of the recording: every\n"
"                             file its pattern can name, in every folder it can\n"
"                             name, whichever run made it; a file whose name the\n"
"                             pattern cannot make is never touched\n"
"      --keep-free=SIZE     before each new file, and when the disk is full,\n"
"                             delete the recording's oldest files until SIZE is\n"
"                             free (units as for --rotate-size: 10G)\n"
"      --keep-for=AGE       delete the recording's files whose last datagram\n"
"                             is older than AGE (units as for --rotate-every:\n"
"                             36h, 7d); --keep and --keep-* need --rotate-every\n"
"                             or --rotate-size, which name files so they sort in\n"
"                             time order: a taken name gets the next number,\n"
"                             _000002, _000003, ..., before its extension\n"
"      --buffer=SIZE        room for what is received but not yet written,\n"
"                             1M to 16G, units as for --rotate-size\n"
"                             (default 64M)\n"
"\n"
"Watching from afar:\n"
"      --metrics=ADDRESS:PORT  serve the run's figures for Prometheus at\n"
"                             http://ADDRESS:PORT/metrics, on this address only\n"
"                             (127.0.0.1:9750, [::1]:9750)\n"
"      --log-format=FORMAT  text (the default) or json: with --headless, every\n"
"                             line on standard error one JSON object\n"
"\n"
"When:\n"
+ either(
"  -s, --start              start the capture as soon as the window opens\n", "") +
"  -d, --duration=SECONDS   stop the capture SECONDS after it starts (decimals\n"
"                             allowed: 0.5 is half a second)\n"
+ either(
"      --headless           record without a window; needs --file, and --group\n"
"                             or --unicast\n",
"      --headless           record; needs --file, and --group or --unicast\n") +
"      --status-interval=SECONDS\n"
"                           a status line in the log every SECONDS (default\n"
"                             10); 0: events only; a headless run's option\n"
"\n"
"Sending a recording:\n"
+ either(
"      --play=FILE          send FILE's datagrams instead of recording; no\n"
"                             window opens\n",
"      --play=FILE          send FILE's datagrams instead of recording\n") +
"      --to=ADDRESS:PORT    where to send: a group or a host, and a port; an\n"
"                             IPv6 address in brackets: [ff3e::8000:1]:5000\n"
"  -i, --interface=NAME     with --play: send a group out of this interface\n"
"      --ttl=N              hops the datagrams may take (IPv4 TTL, IPv6 hop\n"
"                             limit), 0 to 255 (default 1)\n"
"      --speed=X            play a pcap file X times as fast, 0.001 to 1000\n"
"                             (default 1)\n"
"      --loop[=COUNT]       send the file COUNT times; without COUNT, until\n"
"                             stopped\n"
"      --rate=BITS          send a raw file at BITS per second: a number, or\n"
"                             with k, M or G (powers of 1000: 20M)\n"
"      --datagram-size=N    cut a raw file into datagrams of N bytes, 1 to\n"
"                             65507 (default 1316)\n"
"\n"
"  -h, --help               display this help and exit\n"
"  -V, --version            output version information and exit\n"
"\n"
"Exit status of a recording:\n"
"  0  complete dump\n"
"  1  no data received (the empty file is removed)\n"
+ either(
"  2  usage error\n",
"  2  usage error, also a run without --headless or --play\n") +
"  3  incomplete dump: datagrams lost on this machine or skipped (also when\n"
"     none could be recorded)\n"
"  4  socket fault, including a failed group join or a metrics port in use\n"
"  5  file fault: cannot create or write the file, or it exists and --overwrite\n"
"     was not given\n"
"  6  recorded completely, but the stream arrived damaged: datagrams missing\n"
"     before it arrived, continuity or sync errors, or more than one sender\n"
"     at a time (3 comes first when datagrams were lost here too); with --also:\n"
"     the merged stream has gaps, or a path carried no RTP\n"
+ either(
"  7  no display to open the window on (--headless records without one)\n"
"A --headless run ends with 0 to 6. The window ends with 0, unless a signal\n"
"ended the program during a capture or the window was closed while one was\n"
"still being written: then with the status that capture earned.\n", "") +
"Exit status of --play:\n"
"  0  everything sent (also when SIGINT, SIGTERM or SIGHUP stopped it)\n"
"  1  the file holds nothing to send\n"
"  2  usage error, also a raw file without --rate or a pcap file with it\n"
"  3  a datagram of the file was captured only in part or in IP fragments, or\n"
"     too long to send, or damaged records were skipped; the rest was sent\n"
"  4  socket fault, or a send failed (the replay stops there)\n"
"  5  the file cannot be read or is cut short (the replay stops there)\n"
"\n"
"Examples:\n"
+ (window ? "  " + programName + " -g 239.1.1.1 -p 5000 -f news.ts --start\n"
"      open the window and record group 239.1.1.1, port 5000, into news.ts\n" : std::string()) +
"  " + programName + " --headless -g 239.1.1.1 -p 5000 -d 600 -f /srv/rec/a.ts\n"
"      record ten minutes without a window\n"
"  ssh probe " + programName + " --headless -g 239.1.1.1 -p 5000 -f - > rec.ts\n"
"      record on another machine, over SSH, into a local file\n"
"  " + programName + " --headless -u -p 5000 -f a.ts --overwrite\n"
"      record datagrams sent to port 5000 until Ctrl+C\n"
"  " + programName + " --headless -g 239.1.1.1 -p 5000 --rotate-every 1h --keep 48 \\\n"
"      --keep-free 20G -f '/srv/rec/%Y/%m/%d/news-%H.ts'\n"
"      record around the clock in hourly files in a folder for each day,\n"
"      keeping the last two days and 20 GiB free\n"
"\n"
"See halvorn(1) for more.\n";
    // clang-format on
}

std::string VersionText()
{
    return std::string(ProgramName) + " " + HALVORN_VERSION + "\n";
}

} // namespace halvorn
