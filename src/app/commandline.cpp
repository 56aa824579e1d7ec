#include "app/commandline.h"

#include "app/statusline.h"
#include "capture/buffersize.h"
#include "capture/capturesession.h"
#include "capture/logtext.h"
#include "net/ipaddress.h"
#include "net/netinterface.h"
#include "net/porttext.h"
#include "record/dumpformat.h"
#include "record/pcapformat.h"
#include "stream/rtpmerge.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>

#ifndef HALVORN_VERSION
#error "HALVORN_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace halvorn {

namespace {

std::string Message(const std::string &text)
{
    return std::string(ProgramName) + ": " + text;
}

std::string Quoted(const std::string &text)
{
    return "'" + text + "'";
}

// The largest number a size option could mean; the real bound is each option's own.
constexpr std::uint64_t AnySize = std::numeric_limits<std::uint64_t>::max();
// The largest count (--keep, --loop).
constexpr std::uint64_t AnyCount = std::numeric_limits<unsigned>::max();

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), IsDigit);
}

// Decimal digits only: no sign, no blanks, no hexadecimal. Leading zeros are plain decimal.
std::optional<std::uint64_t> NumberFromText(std::string_view text, std::uint64_t max,
                                            std::uint64_t min = 0)
{
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    const std::from_chars_result read = std::from_chars(text.data(), end, value);
    if (read.ec != std::errc() || read.ptr != end || value < min || value > max)
        return std::nullopt;
    return value;
}

// A decimal number without sign or exponent: "600", "1.5", ".25", "2.". The whole part at most
// maxWhole; of the fraction the first `kept` digits are kept (as fraction / scale) and the next
// one is told for rounding; the rest are only checked to be digits.
struct DecimalNumber
{
    std::uint64_t whole = 0;
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    bool roundsUp = false; // the first digit past the kept ones is 5 or more
};
std::optional<DecimalNumber> DecimalFromText(std::string_view text, std::uint64_t maxWhole,
                                             std::size_t kept)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if ((whole.empty() && fraction.empty()) || !AllDigits(fraction))
        return std::nullopt;
    DecimalNumber number;
    if (!whole.empty()) {
        const std::optional<std::uint64_t> value = NumberFromText(whole, maxWhole);
        if (!value)
            return std::nullopt;
        number.whole = *value;
    }
    const std::string_view keptDigits = fraction.substr(0, kept);
    if (!keptDigits.empty())
        number.fraction = *NumberFromText(keptDigits, AnySize);
    for (std::size_t i = 0; i < keptDigits.size(); ++i)
        number.scale *= 10;
    number.roundsUp = fraction.size() > kept && fraction[kept] >= '5';
    return number;
}

// Port 0 is refused: the system would pick a free port at random, where nothing is sent.
std::optional<std::uint16_t> PortFromArgument(std::string_view text)
{
    const std::optional<std::uint64_t> value = NumberFromText(text, 65535, 1);
    return value ? std::optional(static_cast<std::uint16_t>(*value)) : std::nullopt;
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
std::optional<std::chrono::milliseconds> DurationFromArgument(std::string_view text)
{
    const std::optional<DecimalNumber> seconds =
        DecimalFromText(text, static_cast<std::uint64_t>(MaxDurationSeconds), 3);
    if (!seconds)
        return std::nullopt;
    const std::uint64_t total = seconds->whole * 1000 +
                                seconds->fraction * (1000 / seconds->scale) +
                                (seconds->roundsUp ? 1 : 0);
    if (total < 1 || total > static_cast<std::uint64_t>(MaxDurationSeconds) * 1000)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(total));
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

constexpr Unit TimeUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
constexpr Unit SizeUnits[] = {{'K', 1ull << 10}, {'M', 1ull << 20}, {'G', 1ull << 30},
                              {'T', 1ull << 40}, {'k', 1ull << 10}, {'m', 1ull << 20},
                              {'g', 1ull << 30}, {'t', 1ull << 40}};

// Whole seconds, or a whole number with s, m, h or d: "90s", "30m", "1h", "1d"; at least a second.
std::optional<std::chrono::seconds> IntervalFromArgument(std::string_view text)
{
    const std::optional<std::uint64_t> seconds =
        NumberWithUnit(text, TimeUnits, static_cast<std::uint64_t>(MaxDurationSeconds));
    if (!seconds || *seconds == 0)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

// Bytes, or a whole number with K, M, G or T (powers of 1024, either case: "500M", "2g").
std::optional<std::uint64_t> SizeFromArgument(std::string_view text, std::uint64_t min,
                                              std::uint64_t max)
{
    const std::optional<std::uint64_t> bytes = NumberWithUnit(text, SizeUnits, max);
    if (!bytes || *bytes < min)
        return std::nullopt;
    return bytes;
}

// Bits per second, with an optional decimal fraction and k, M or G (powers of 1000): "20M",
// "2.5M", "800k". At least one bit per second.
std::optional<std::uint64_t> RateFromArgument(std::string_view text)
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
        text.remove_suffix(1);
    }
    // Digits below a bit per second are dropped; nine are all a multiplier of 10^9 can use.
    const std::optional<DecimalNumber> number =
        DecimalFromText(text, MaxRateBitsPerSecond / multiplier, 9);
    if (!number)
        return std::nullopt;
    const std::uint64_t bits =
        number->whole * multiplier + number->fraction * multiplier / number->scale;
    if (bits == 0 || bits > MaxRateBitsPerSecond)
        return std::nullopt;
    return bits;
}

// A positive decimal number, at most MaxPlaySpeed: "2", "0.5", ".25". No sign, no exponent.
std::optional<double> SpeedFromArgument(std::string_view text)
{
    if (text.empty() || text == "." || text.find_first_not_of("0123456789.") != text.npos ||
        text.find('.') != text.rfind('.'))
        return std::nullopt;
    double value = 0;
    const char *end = text.data() + text.size();
    const std::from_chars_result result =
        std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr != end || !(value > 0) || value > MaxPlaySpeed)
        return std::nullopt;
    return value;
}

// A speed as the help and the messages write it: "1000", "0.001".
std::string SpeedText(double speed)
{
    char text[32];
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, speed, std::chars_format::fixed);
    return std::string(text, written.ptr);
}

// An IPv6 address's text holds colons; that of an IPv4 address or a name holds none.
bool LooksIpv6(std::string_view text)
{
    return text.find(':') != std::string_view::npos;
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

// What the options read so far have set, and what the checks between them need to know.
struct Reading
{
    explicit Reading(const InterfaceResolver &resolve) : resolve(resolve) {}

    // Where the recording's options go, and the replay's.
    ReceiverSettings &receiver() { return options.recording.receiver; }
    RecordingSettings &settings() { return options.recording.settings; }
    RotationSettings &rotation() { return options.recording.settings.rotation; }
    PlayOptions &play()
    {
        if (!options.play)
            options.play.emplace();
        return *options.play;
    }
    AlsoPath &also()
    {
        if (!settings().also)
            settings().also.emplace();
        return *settings().also;
    }

    // The index of the interface named so; 0 when there is none (yet).
    unsigned interfaceIndex(const std::string &nameOrAddress) const
    {
        return resolve ? resolve(nameOrAddress).value_or(0) : 0;
    }

    // The interface a zone names, looked up as --interface is; true without a zone.
    bool zoneIndex(const ZonedAddress &address, unsigned &index) const
    {
        index = address.zone.empty() ? 0 : interfaceIndex(address.zone);
        return address.zone.empty() || index != 0;
    }

    const InterfaceResolver &resolve;
    CommandLineOptions options;
    // The interfaces named by the zones of --group, --to and --also ("ff02::1%eth1"); 0: no zone.
    unsigned groupZone = 0;
    unsigned toZone = 0;
    unsigned alsoZone = 0;
    // The usage fault for an --interface or --also-interface that is not there (yet); empty when
    // it was found.
    std::string missingInterface;
    std::string missingAlsoInterface;
};

// An option's value as it is read, and what a refusal of it says:
// "invalid port '70000' for --port (1-65535)", the option as it was typed.
struct Value
{
    std::string text; // empty when none was given
    bool given = false;
    std::string typed; // "-p", "--port"
    std::string fault; // the row's
    std::string hint;  // the row's, unless the reader has a better one for this value

    std::string refusal() const { return fault + " " + Quoted(text) + " for " + typed + hint; }
    // Refuses the value with a hint that says more than the row's.
    bool refuse(std::string betterHint)
    {
        hint = std::move(betterHint);
        return false;
    }
};

// Reads an option's value into the options; false refuses it.
using ValueReader = bool (*)(Reading &, Value &);

// A flag: given, it is set.
template <bool CommandLineOptions::*flag> bool Flag(Reading &reading, Value &)
{
    reading.options.*flag = true;
    return true;
}

// The value read, when it was read.
template <typename T, typename U> bool Store(T &target, const std::optional<U> &value)
{
    if (value)
        target = static_cast<T>(*value);
    return value.has_value();
}

bool ReadGroup(Reading &reading, Value &value)
{
    if (LooksIpv6(value.text)) {
        const std::optional<ZonedAddress> address = ZonedAddressFromText(value.text);
        if (!address || address->address.isIpv4() || !IsMulticast(address->address))
            return value.refuse(" (IPv6 multicast, ff00::/8)");
        if (!reading.zoneIndex(*address, reading.groupZone))
            return value.refuse(" (no interface " + Quoted(address->zone) + ")");
    } else {
        const std::optional<std::uint32_t> address = Ipv4FromText(value.text);
        if (!address || !IsIpv4Multicast(*address))
            return false;
        reading.groupZone = 0;
    }
    reading.receiver().multicast = true;
    reading.receiver().addressText = value.text;
    return true;
}

// An interface not there is looked for again when a headless recording joins, so that a service
// started before its interface exists fails with a fault it retries, not with a usage error;
// refused at once only when no interface can have that name.
bool ReadInterface(Reading &reading, Value &value, std::string &interfaceText,
                   unsigned &interfaceIndex, std::string &missing)
{
    const unsigned index = reading.interfaceIndex(value.text);
    if (index == 0 && !CouldNameInterface(value.text))
        return false;
    interfaceText = value.text;
    interfaceIndex = index;
    missing = index == 0 ? value.refusal() : std::string();
    return true;
}

// A sender for source-specific multicast, of either family.
bool ReadSource(Value &value, std::string &source)
{
    if (LooksIpv6(value.text)) {
        const std::optional<IpAddress> address = AddressFromText(value.text);
        if (!address || address->isIpv4() || !IsUnicastSender(*address))
            return value.refuse(" (unicast IPv6 address)");
    } else {
        const std::optional<std::uint32_t> address = Ipv4FromText(value.text);
        if (!address || !IsIpv4Sender(*address))
            return false;
    }
    source = value.text;
    return true;
}

// A group or a port alone; which one the first path needs is checked once all are read.
bool ReadAlso(Reading &reading, Value &value)
{
    const std::optional<AlsoTarget> target = AlsoTargetFromText(value.text);
    if (!target)
        return false;
    AlsoPath &also = reading.also();
    also.group = target->groupText;
    also.port = target->port;
    reading.alsoZone = 0;
    if (target->group && !reading.zoneIndex(*target->group, reading.alsoZone))
        return value.refuse(" (no interface " + Quoted(target->group->zone) + ")");
    return true;
}

bool ReadDestination(Reading &reading, Value &value)
{
    const std::optional<Endpoint> destination = EndpointFromText(value.text);
    if (!destination ||
        !(IsMulticast(destination->host.address) || IsUnicastSender(destination->host.address))) {
        // An IPv6 form is told the IPv6 way, anything else the way the row says.
        const std::size_t colon = value.text.rfind(':');
        const bool unbracketedIpv6 = colon != std::string::npos &&
                                     ZonedAddressFromText(value.text.substr(0, colon)) &&
                                     LooksIpv6(value.text.substr(0, colon));
        if (value.text.starts_with('[') || unbracketedIpv6)
            return value.refuse(" (IPv6 [ADDRESS]:PORT, the address in brackets, a group or a "
                                "host; port 1-65535)");
        return false;
    }
    if (!reading.zoneIndex(destination->host, reading.toZone))
        return value.refuse(" (no interface " + Quoted(destination->host.zone) + ")");
    reading.options.playTo = value.text;
    reading.play().address = destination->host.address;
    reading.play().port = destination->port;
    return true;
}

bool ReadSpeed(Reading &reading, Value &value)
{
    const std::optional<double> speed = SpeedFromArgument(value.text);
    if (!speed)
        return false;
    // Slower still, a replay's due times would outrun the clock's range.
    if (*speed < MinPlaySpeed)
        return value.refuse(" (at least " + SpeedText(MinPlaySpeed) +
                            ": slower than the clock keeps)");
    reading.play().speed = *speed;
    return true;
}

// One option: its names, what it takes, the run it belongs to, how a refused value is told, and
// how its value is read. Adding an option is adding its row here, its line in the help and its use.
struct OptionRow
{
    const char *name;
    char letter; // 0: the long name only
    OptionValue value;
    OptionMode mode;
    std::string fault; // how a refused value's message begins: "invalid port"
    std::string hint;  // and ends: " (1-65535)"
    ValueReader read;
};

using enum OptionValue;
using enum OptionMode;

// Short letters only where the meaning is plain; the rarer options keep their long names, so a
// mistyped letter cannot quietly turn into one of them. In the order --help lists them.
const OptionRow Table[] = {
    {"port", 'p', Required, Recording, "invalid port", " (1-65535)",
     [](Reading &r, Value &v) { return Store(r.receiver().port, PortFromArgument(v.text)); }},
    {"group", 'g', Required, Recording, "invalid group",
     " (IPv4 multicast, 224.0.0.0 to 239.255.255.255)", ReadGroup},
    {"unicast", 'u', None, Recording, "", "",
     [](Reading &r, Value &) { return Store(r.receiver().multicast, std::optional(false)); }},
    {"interface", 'i', Required, Both, "unknown interface", "",
     [](Reading &r, Value &v) {
         return ReadInterface(r, v, r.receiver().interfaceText, r.receiver().interfaceIndex,
                              r.missingInterface);
     }},
    {"source", 0, Required, Recording, "invalid source", " (unicast IPv4 address)",
     [](Reading &r, Value &v) { return ReadSource(v, r.receiver().sourceAddress); }},
    {"also", 0, Required, Recording, "invalid path",
     " (a group, with :PORT if its port differs, an IPv6 one then in brackets: [GROUP]:PORT; or "
     "a PORT for --unicast)",
     ReadAlso},
    {"also-interface", 0, Required, Recording, "unknown interface", "",
     [](Reading &r, Value &v) {
         AlsoPath &also = r.also();
         return ReadInterface(r, v, also.interfaceText, also.interfaceIndex,
                              r.missingAlsoInterface);
     }},
    {"also-source", 0, Required, Recording, "invalid source", " (unicast IPv4 address)",
     [](Reading &r, Value &v) { return ReadSource(v, r.also().source); }},
    {"merge-window", 0, Required, Recording, "invalid window",
     " (milliseconds, 1 to " + std::to_string(MaxMergeWindow.count()) + ")",
     [](Reading &r, Value &v) {
         const auto max = static_cast<std::uint64_t>(MaxMergeWindow.count());
         return Store(r.settings().mergeWindow, NumberFromText(v.text, max, 1));
     }},
    {"file", 'f', Required, Recording, "invalid file", " (empty name)",
     [](Reading &r, Value &v) {
         return !v.text.empty() && Store(r.rotation().pattern, std::optional(v.text));
     }},
    {"overwrite", 0, None, Recording, "", "",
     [](Reading &r, Value &) { return Store(r.rotation().overwrite, std::optional(true)); }},
    {"format", 0, Required, Recording, "invalid format", " (raw or pcap)",
     [](Reading &r, Value &v) { return Store(r.settings().format, DumpFormatFromText(v.text)); }},
    {"strip-rtp", 0, None, Recording, "", "",
     [](Reading &r, Value &) { return Store(r.settings().stripRtp, std::optional(true)); }},
    {"rotate-every", 0, Required, Recording, "invalid interval",
     " (seconds, or with s, m, h or d: 90s, 30m, 1h; at least 1 s)",
     [](Reading &r, Value &v) { return Store(r.rotation().every, IntervalFromArgument(v.text)); }},
    {"rotate-size", 0, Required, Recording, "invalid size",
     " (bytes, or with K, M, G or T; at least " + SizeText(MinRotateSize) + ")",
     [](Reading &r, Value &v) {
         return Store(r.rotation().maxSize, SizeFromArgument(v.text, MinRotateSize, AnySize));
     }},
    {"keep", 0, Required, Recording, "invalid count", " (a whole number, at least 1)",
     [](Reading &r, Value &v) {
         return Store(r.rotation().keep, NumberFromText(v.text, AnyCount, 1));
     }},
    {"keep-free", 0, Required, Recording, "invalid size", " (bytes, or with K, M, G or T: 10G)",
     [](Reading &r, Value &v) {
         return Store(r.rotation().keepFree, SizeFromArgument(v.text, 1, AnySize));
     }},
    {"keep-for", 0, Required, Recording, "invalid age",
     " (seconds, or with s, m, h or d: 36h, 7d; at least 1 s)",
     [](Reading &r, Value &v) {
         return Store(r.rotation().keepFor, IntervalFromArgument(v.text));
     }},
    {"buffer", 0, Required, Recording, "invalid size",
     " (" + SizeText(MinRecordBufferSize) + " to " + SizeText(MaxBufferSize) +
         "; bytes, or with K, M or G)",
     [](Reading &r, Value &v) {
         const std::uint64_t max =
             std::min<std::uint64_t>(MaxBufferSize, std::numeric_limits<std::size_t>::max());
         return Store(r.settings().bufferSize, SizeFromArgument(v.text, MinRecordBufferSize, max));
     }},
    {"metrics", 0, Required, Recording, "invalid address",
     " (IPv4 ADDRESS:PORT or [IPv6 ADDRESS]:PORT; port 1-65535)",
     [](Reading &r, Value &v) {
         return Store(r.options.recording.metrics, ListenAddressFromText(v.text));
     }},
    {"log-format", 0, Required, Recording, "invalid log format", " (text or json)",
     [](Reading &r, Value &v) {
         if (v.text != "text" && v.text != "json")
             return false;
         r.options.recording.jsonLog = v.text == "json";
         return true;
     }},
    {"start", 's', None, Recording, "", "", Flag<&CommandLineOptions::start>},
    {"duration", 'd', Required, Recording, "invalid duration",
     " (seconds, 0.001 to " + std::to_string(MaxDurationSeconds) + ")",
     [](Reading &r, Value &v) {
         return Store(r.options.recording.duration, DurationFromArgument(v.text));
     }},
    {"headless", 0, None, Recording, "", "", Flag<&CommandLineOptions::headless>},
    {"status-interval", 0, Required, Recording, "invalid interval",
     " (whole seconds, 0 to " + std::to_string(MaxStatusInterval) + "; 0: events only)",
     [](Reading &r, Value &v) {
         return Store(r.options.recording.statusInterval,
                      NumberFromText(v.text, MaxStatusInterval));
     }},
    {"play", 0, Required, Play, "invalid file", " (empty name)",
     [](Reading &r, Value &v) {
         return !v.text.empty() && Store(r.play().file, std::optional(v.text));
     }},
    {"to", 0, Required, Play, "invalid destination",
     " (IPv4 ADDRESS:PORT, a group or a host; port 1-65535)", ReadDestination},
    {"ttl", 0, Required, Play, "invalid TTL", " (0-255)",
     [](Reading &r, Value &v) { return Store(r.play().ttl, NumberFromText(v.text, 255)); }},
    {"speed", 0, Required, Play, "invalid speed",
     " (a number above 0, at most " + SpeedText(MaxPlaySpeed) + ")", ReadSpeed},
    {"loop", 0, Optional, Play, "invalid count", " (a whole number; 0 repeats until stopped)",
     [](Reading &r, Value &v) {
         if (!v.given) {
             r.play().loopCount = 0; // until stopped
             return true;
         }
         return Store(r.play().loopCount, NumberFromText(v.text, AnyCount));
     }},
    {"rate", 0, Required, Play, "invalid rate",
     " (bits per second, or with k, M or G; at most " +
         std::to_string(MaxRateBitsPerSecond / 1'000'000'000) + "G)",
     [](Reading &r, Value &v) {
         return Store(r.play().rateBitsPerSecond, RateFromArgument(v.text));
     }},
    {"datagram-size", 0, Required, Play, "invalid size",
     " (1-" + std::to_string(MaxUdpPayload) + ")",
     [](Reading &r, Value &v) {
         return Store(r.play().datagramSize, NumberFromText(v.text, MaxUdpPayload, 1));
     }},
    {"help", 'h', None, Both, "", "", Flag<&CommandLineOptions::help>},
    {"version", 'V', None, Both, "", "", Flag<&CommandLineOptions::version>},
};

// Two options that cannot be used together: "options '--group' and '--unicast' cannot be used
// together".
struct Exclusion
{
    std::string_view first, second;
};
constexpr Exclusion Exclusions[] = {
    {"group", "unicast"},
    {"source", "unicast"},
    {"interface", "unicast"},
    {"rate", "speed"},
};

// An option refused unless one of others is given too: "option '--keep' needs --rotate-every or
// --rotate-size", with a hint where the other's value is worth saying: " (ADDRESS:PORT)".
struct Requirement
{
    std::string_view option;
    std::string_view needs;
    std::string_view orNeeds = ""; // empty: needs alone
    std::string_view hint = "";
};
constexpr Requirement Requirements[] = {
    {"play", "to", "", " (ADDRESS:PORT)"},
    {"source", "group"},
    // Without a window nothing shows where the dump goes or what it records, so a headless run
    // names both rather than falling back on the window's defaults.
    {"headless", "file", "", " (a path, or - for standard output)"},
    {"headless", "group", "unicast"},
    // Only names that sort in time order tell which files are the oldest.
    {"keep", "rotate-every", "rotate-size"},
    {"keep-free", "rotate-every", "rotate-size"},
    {"keep-for", "rotate-every", "rotate-size"},
    {"status-interval", "headless"},
    // The window writes no log.
    {"log-format", "headless"},
    {"also-interface", "also"},
    {"also-source", "also"},
    {"merge-window", "also"},
    // The window's fields can be changed before Dump, but the second path is said against the
    // first as the command line gives it.
    {"also", "group", "unicast"},
};

// What getopt_long returns for a row: its letter where it has one, otherwise a number past every
// character.
int OptionCode(const OptionRow &row)
{
    return row.letter != 0 ? row.letter : 256 + static_cast<int>(&row - Table);
}

const OptionRow *RowOfCode(int code)
{
    for (const OptionRow &row : Table)
        if (OptionCode(row) == code)
            return &row;
    return nullptr;
}

// The row of that name; a name no row has is a mistake in the tables above, not in the arguments.
const OptionRow &RowNamed(std::string_view name)
{
    for (const OptionRow &row : Table)
        if (name == row.name)
            return row;
    throw std::logic_error("no option named --" + std::string(name));
}

std::string LongName(std::string_view name)
{
    return "--" + std::string(name);
}

std::string LongNameOfCode(int code)
{
    const OptionRow *row = RowOfCode(code);
    return row == nullptr ? std::string() : LongName(row->name);
}

// getopt_long's array, from the table.
const std::vector<option> &LongOptions()
{
    static const std::vector<option> options = [] {
        std::vector<option> generated;
        for (const OptionRow &row : Table) {
            const int takes = row.value == Required   ? required_argument
                              : row.value == Optional ? optional_argument
                                                      : no_argument;
            generated.push_back({row.name, takes, nullptr, OptionCode(row)});
        }
        generated.push_back({nullptr, 0, nullptr, 0});
        return generated;
    }();
    return options;
}

// getopt_long's letters, from the table. "-": arguments that are no option come back in place (as
// 1), so the first fault found is the first one on the line; ":" after it: a missing value is told
// apart from an unknown option.
const std::string &ShortOptions()
{
    static const std::string letters = [] {
        std::string generated = "-:";
        for (const OptionRow &row : Table)
            if (row.letter != 0)
                generated += std::string(1, row.letter) + (row.value == Required   ? ":"
                                                           : row.value == Optional ? "::"
                                                                                   : "");
        return generated;
    }();
    return letters;
}

// Reads the arguments one at a time; the first fault found is the one reported.
class Parser
{
public:
    Parser(const std::vector<std::string> &arguments, const InterfaceResolver &resolve)
        : reading(resolve)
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
    bool apply(const OptionRow &row, std::string typed, const char *valueText);
    bool fail(const std::string &text);
    bool checkCombination();
    bool checkModes();
    bool checkMissingInterfaces();
    bool checkExclusions();
    bool checkRequirements();
    bool checkPlay();
    bool checkRecording();
    bool checkAlso();
    bool interfaceOfLink(const std::string &option, const std::string &text, unsigned zone,
                         std::string_view interfaceOption, unsigned &interfaceIndex,
                         const std::string &interfaceText);

    bool finished() const { return reading.options.help || reading.options.version; }
    bool saw(std::string_view name) const { return seen.count(RowNamed(name).name) != 0; }
    // The argument getopt_long has just read.
    std::string lastArgument() const { return texts[static_cast<std::size_t>(optind - 1)]; }

    std::vector<std::string> texts;
    std::vector<char *> argv;
    Reading reading;
    CommandLineOptions &options = reading.options;
    std::string error;
    std::set<std::string_view> seen;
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
        const int got =
            getopt_long(argc, argv.data(), ShortOptions().c_str(), LongOptions().data(), &index);
        if (got == -1)
            break;
        const OptionRow *row = RowOfCode(got);
        bool fine = true;
        if (got == 1)
            fine = fail("unexpected argument " + Quoted(optarg));
        else if (got == ':' || got == '?' || row == nullptr)
            fine = readFault(got);
        else
            fine = apply(*row, index >= 0 ? LongName(row->name) : std::string("-") + char(got),
                         optarg);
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
    options.named = {saw("port"),   saw("group") || saw("unicast"), saw("group"), saw("file"),
                     saw("buffer"), saw("status-interval")};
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
            longForm ? LongNameOfCode(optopt) : std::string("-") + static_cast<char>(optopt);
        return fail("option " + Quoted(typed) + " needs a value");
    }
    if (optopt == 0) {
        const std::string name = argument.substr(2, argument.find('=') - 2);
        std::string candidates;
        for (const OptionRow &row : Table)
            if (!name.empty() && std::string_view(row.name).starts_with(name))
                candidates += " " + Quoted(LongName(row.name));
        if (std::count(candidates.begin(), candidates.end(), ' ') > 1)
            return fail("option " + Quoted("--" + name) +
                        " is ambiguous; possibilities:" + candidates);
        return fail("unknown option " + Quoted("--" + name));
    }
    // A letter that is no option's is never the value of a long option, so this is a long one.
    if (RowOfCode(optopt) != nullptr && longForm)
        return fail("option " + Quoted(LongNameOfCode(optopt)) + " takes no value");
    return fail("unknown option " + Quoted(std::string("-") + static_cast<char>(optopt)));
}

bool Parser::apply(const OptionRow &row, std::string typed, const char *valueText)
{
    seen.insert(row.name);
    Value value{valueText == nullptr ? std::string() : std::string(valueText), valueText != nullptr,
                std::move(typed), row.fault, row.hint};
    if (!row.read(reading, value))
        return fail(value.refusal());
    return true;
}

bool Parser::fail(const std::string &text)
{
    error = Message(text);
    return false;
}

// Faults between options, checked once all of them are read, so their order on the line does not
// matter: first an option of the other mode, then an interface that is not there, then the
// exclusions, the requirements, and what the values say of each other.
bool Parser::checkCombination()
{
    return checkModes() && checkMissingInterfaces() && checkExclusions() && checkRequirements() &&
           (saw("play") ? checkPlay() : checkRecording());
}

// Sending a recording is a mode of its own, like --headless: nothing is received or written.
bool Parser::checkModes()
{
    const bool play = saw("play");
    for (const OptionRow &row : Table) {
        if (!saw(row.name))
            continue;
        if (play && row.mode == Recording)
            return fail("option " + Quoted(LongName(row.name)) +
                        " is for recording; it cannot be used with --play");
        if (!play && row.mode == Play)
            return fail("option " + Quoted(LongName(row.name)) + " needs --play");
    }
    return true;
}

// Only a headless recording waits for its interface: the window and a replay are started by
// someone who can name another one.
bool Parser::checkMissingInterfaces()
{
    for (const std::string &missing : {reading.missingInterface, reading.missingAlsoInterface})
        if (!missing.empty() && (options.play || !options.headless))
            return fail(missing);
    return true;
}

bool Parser::checkExclusions()
{
    for (const Exclusion &exclusion : Exclusions)
        if (saw(exclusion.first) && saw(exclusion.second))
            return fail("options " + Quoted(LongName(exclusion.first)) + " and " +
                        Quoted(LongName(exclusion.second)) + " cannot be used together");
    return true;
}

bool Parser::checkRequirements()
{
    for (const Requirement &requirement : Requirements) {
        const bool either = !requirement.orNeeds.empty();
        if (!saw(requirement.option) || saw(requirement.needs) ||
            (either && saw(requirement.orNeeds)))
            continue;
        return fail("option " + Quoted(LongName(requirement.option)) + " needs " +
                    LongName(requirement.needs) +
                    (either ? " or " + LongName(requirement.orNeeds) : std::string()) +
                    std::string(requirement.hint));
    }
    return true;
}

// --interface is read as a recording takes it (ReceiverSettings); a replay sends a group out of it.
bool Parser::checkPlay()
{
    PlayOptions &play = *options.play;
    ReceiverSettings &interfaceOption = reading.receiver();
    const bool group = IsMulticast(play.address);
    if (saw("interface") && !group)
        return fail("option '--interface' with --play needs a group address for --to");
    // A group leaves on the zone's interface; a host is reached through it.
    if (NeedsInterface(play.address) && group &&
        !interfaceOfLink("--to", options.playTo, reading.toZone, "interface",
                         interfaceOption.interfaceIndex, interfaceOption.interfaceText))
        return false;
    if (NeedsInterface(play.address) && !group) {
        if (reading.toZone == 0)
            return fail(Quoted(options.playTo) +
                        " for --to is valid on one link only: name its interface as a zone "
                        "after the address ([fe80::1%eth0]:5000)");
        play.scopeId = reading.toZone;
    }
    play.interfaceIndex = interfaceOption.interfaceIndex;
    return true;
}

bool Parser::checkRecording()
{
    ReceiverSettings &first = reading.receiver();
    const std::string &source = first.sourceAddress;
    if (!source.empty() && LooksIpv6(source) != LooksIpv6(first.addressText))
        return fail("options '--group' and '--source' need addresses of one family: " +
                    Quoted(first.addressText) + " and " + Quoted(source) + " are not");
    const std::optional<ZonedAddress> group = ZonedAddressFromText(first.addressText);
    if (saw("group") && group && NeedsInterface(group->address) &&
        !interfaceOfLink("--group", first.addressText, reading.groupZone, "interface",
                         first.interfaceIndex, first.interfaceText))
        return false;
    const bool toStandardOutput = reading.rotation().pattern == "-";
    if (toStandardOutput && !options.headless)
        return fail("option '--file' with '-' (standard output) needs --headless");
    // Files are cut by closing one and opening the next: a pipe cannot be cut.
    for (const std::string_view option : {"rotate-every", "rotate-size"})
        if (saw(option) && toStandardOutput)
            return fail("option " + Quoted(LongName(option)) +
                        " cannot cut standard output; give --file a path");
    return checkAlso();
}

// The second path: it must be another path than the first.
bool Parser::checkAlso()
{
    if (!saw("also"))
        return true;
    const ReceiverSettings &first = reading.receiver();
    AlsoPath &also = reading.also();
    const bool multicast = first.multicast;
    if (!multicast) {
        if (!also.group.empty())
            return fail("option '--also' with --unicast takes a PORT");
        for (const std::string_view option : {"also-interface", "also-source"})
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
        !interfaceOfLink("--also", also.group, reading.alsoZone, "also-interface",
                         also.interfaceIndex, also.interfaceText))
        return false;
    const bool samePort = also.port == 0 || also.port == first.port;
    const std::optional<ZonedAddress> firstGroup = ZonedAddressFromText(first.addressText);
    const bool sameGroup = group && firstGroup && group->address == firstGroup->address;
    const bool sameStream =
        samePort && (!multicast || (sameGroup && also.interfaceIndex == first.interfaceIndex &&
                                    also.source == first.sourceAddress));
    if (sameStream)
        return fail("option '--also' names the first path again; give it another group, port, "
                    "interface or source");
    return true;
}

// An address valid on one link only is used on the interface its zone or the interface option
// names, and never on one the routes happen to pick. The zone becomes the interface when the
// option is not given.
bool Parser::interfaceOfLink(const std::string &option, const std::string &text, unsigned zone,
                             std::string_view interfaceOption, unsigned &interfaceIndex,
                             const std::string &interfaceText)
{
    const std::string interfaceName = LongName(interfaceOption);
    const bool named = saw(interfaceOption);
    if (zone == 0 && !named)
        return fail(Quoted(text) + " for " + option +
                    " is valid on one link only: name its interface with " + interfaceName +
                    ", or as a zone after the address (ff02::1%eth0)");
    if (zone != 0 && named && zone != interfaceIndex)
        return fail(Quoted(text) + " for " + option + " names another interface than " +
                    Quoted(interfaceText) + " for " + interfaceName);
    if (zone != 0 && !named)
        interfaceIndex = zone;
    return true;
}

} // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string> &arguments,
                                   const InterfaceResolver &resolve)
{
    return Parser(arguments, resolve).run();
}

std::vector<DeclaredOption> DeclaredOptions()
{
    std::vector<DeclaredOption> declared;
    for (const OptionRow &row : Table)
        declared.push_back({row.name, row.letter, row.value, row.mode});
    return declared;
}

std::vector<std::string> LongOptionNames()
{
    std::vector<std::string> names;
    for (const OptionRow &row : Table)
        names.emplace_back(row.name);
    return names;
}

std::string HelpText(const std::string &programName, HelpFor build)
{
    const bool window = build == HelpFor::WindowBuild;
    // The text of the build with the window, or of the one without.
    const auto either = [window](const char *withWindow, const char *without) {
        return std::string(window ? withWindow : without);
    };
    // The limits and defaults are the ones the parser and the runs use.
    const auto N = [](auto number) { return std::to_string(number); };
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
"  -p, --port=PORT          UDP port, 1 to 65535 (default " + N(DefaultPort) + ")\n"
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
"                             for on the other, 1 to " + N(MaxMergeWindow.count()) + " ms (default " + N(DefaultMergeWindow.count()) + ")\n"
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
"                             1024: 500M, 2G); at least " + SizeText(MinRotateSize) + "\n"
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
"                             " + SizeText(MinRecordBufferSize) + " to " + SizeText(MaxBufferSize) + ", units as for --rotate-size\n"
"                             (default " + SizeText(DefaultRecordBufferSize) + ")\n"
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
"                             " + N(DefaultStatusInterval.count()) + "); 0: events only; a headless run's option\n"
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
"      --speed=X            play a pcap file X times as fast, " + SpeedText(MinPlaySpeed) + " to " + SpeedText(MaxPlaySpeed) + "\n"
"                             (default 1)\n"
"      --loop[=COUNT]       send the file COUNT times; without COUNT, until\n"
"                             stopped\n"
"      --rate=BITS          send a raw file at BITS per second: a number, or\n"
"                             with k, M or G (powers of 1000: 20M)\n"
"      --datagram-size=N    cut a raw file into datagrams of N bytes, 1 to\n"
"                             " + N(MaxUdpPayload) + " (default " + N(DefaultPlayDatagramSize) + ")\n"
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
