// The command line: what each argument list sets, the exact message for each one refused, the
// help and version texts, and the interface look-up on the machine's own loopback.

#include "app/commandline.h"
#include "net/netinterface.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <set>

// Registers HelpFor with Qt's metatype system, through which addColumn and QFETCH carry the build
// from helpOfEachBuild_data to helpOfEachBuild. The macro specialises a Qt template, so it has to
// stand at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(halvorn::HelpFor)

using namespace halvorn;

namespace {

// Stands in for the machine's interfaces: eth1 is index 3 and holds 192.0.2.1; eth2 is index 4.
std::optional<unsigned> FakeResolver(const std::string &nameOrAddress)
{
    if (nameOrAddress == "eth1" || nameOrAddress == "192.0.2.1")
        return 3u;
    // A second index lets rows name two interfaces that both exist but differ, such as the zone
    // eth1 (3) against eth2 (4).
    if (nameOrAddress == "eth2")
        return 4u;
    // Other texts, eth9 and eth/9 among them, belong to no interface. What follows depends on the
    // mode: a window or play run is refused at once, while a headless run keeps a possible name
    // with index 0.
    return std::nullopt;
}

// The data tables hold QStringList, which QtTest can store in a column, while the parser takes
// standard strings. The list holds no program name: an empty list is a command line without
// arguments.
std::vector<std::string> ToVector(const QStringList &list)
{
    std::vector<std::string> arguments;
    for (const QString &argument : list)
        arguments.push_back(argument.toStdString());
    return arguments;
}

// Every setting the options hold, in a fixed order; settings left at their defaults are omitted.
QString Describe(const CommandLineOptions &options)
{
    // The members of named tell whether an option was given; its value is read from the settings
    // next to it. So "-p 5000" is described as port=5000 even though 5000 is also the port used
    // when none is given.
    const NamedOptions &named = options.named;
    const RecordingOptions &recording = options.recording;
    const ReceiverSettings &receiver = recording.receiver;
    const RecordingSettings &settings = recording.settings;
    const RotationSettings &rotation = settings.rotation;
    QStringList parts;
    if (options.help)
        parts << "help";
    if (options.version)
        parts << "version";
    if (options.headless)
        parts << "headless";
    if (options.start)
        parts << "start";
    if (rotation.overwrite)
        parts << "overwrite";
    // Tested through named, not by comparing with a default, because a port is in use whether or
    // not the line gave one.
    if (named.port)
        parts << QStringLiteral("port=%1").arg(receiver.port);
    // Giving a group also sets named.multicast, so the expected text of such a row starts its
    // address part with "multicast group=", while --unicast alone gives "unicast".
    if (named.multicast)
        parts << (receiver.multicast ? "multicast" : "unicast");
    if (named.group)
        parts << "group=" + QString::fromStdString(receiver.addressText);
    if (named.file)
        parts << "file=" + QString::fromStdString(rotation.pattern);
    // Durations are typed in seconds but held in milliseconds: "1.5" appears here as
    // duration=1500ms.
    if (recording.duration)
        parts << QStringLiteral("duration=%1ms").arg(recording.duration->count());
    // The text and the index are printed together because either can be set alone. A zone in the
    // group sets just the index, giving "interface=#3"; a headless run with an interface that is
    // not there yet sets just the text, giving "interface=eth9#0".
    if (!receiver.interfaceText.empty() || receiver.interfaceIndex != 0)
        parts << QStringLiteral("interface=%1#%2")
                     .arg(QString::fromStdString(receiver.interfaceText))
                     .arg(receiver.interfaceIndex);
    if (!receiver.sourceAddress.empty())
        parts << "source=" + QString::fromStdString(receiver.sourceAddress);
    // Held in seconds whatever unit was typed, so "30m" appears as rotate-every=1800s.
    if (rotation.every)
        parts << QStringLiteral("rotate-every=%1s").arg(rotation.every->count());
    if (rotation.maxSize)
        parts << QStringLiteral("rotate-size=%1").arg(*rotation.maxSize);
    if (rotation.keep)
        parts << QStringLiteral("keep=%1").arg(*rotation.keep);
    if (rotation.keepFree)
        parts << QStringLiteral("keep-free=%1").arg(*rotation.keepFree);
    if (rotation.keepFor)
        parts << QStringLiteral("keep-for=%1s").arg(rotation.keepFor->count());
    // Zero is a value of its own here (events only), so the test is whether the option was given,
    // not whether the count differs from zero.
    if (named.statusInterval)
        parts << QStringLiteral("status-interval=%1s").arg(recording.statusInterval.count());
    if (named.buffer)
        parts << QStringLiteral("buffer=%1").arg(settings.bufferSize);
    // Raw is the default and prints nothing, so "--format=pcap --format=raw" is expected to
    // describe as an empty text.
    if (settings.format == DumpFormat::Pcap)
        parts << "pcap";
    if (settings.stripRtp)
        parts << "strip-rtp";
    // The optional holds a value when the line asks for sending. The fields below are then shown
    // where they differ from their defaults, so a row that lists no ttl, speed, loop, rate or
    // datagram size also checks that those defaults are untouched.
    if (options.play) {
        const PlayOptions &play = *options.play;
        parts << "play=" + QString::fromStdString(play.file);
        // Shows the destination as typed and, in parentheses, as the parser understood it, for
        // example "[ff3e::8000:1]:5000(ff3e::8000:1:5000)", where the last number is the port. The
        // two-argument form of arg fills both texts in one pass, so the second is not put into a
        // marker that the first brought with it.
        if (!options.playTo.empty() || play.port != 0)
            parts << QStringLiteral("to=%1(%2:%3)")
                         .arg(QString::fromStdString(options.playTo),
                              QString::fromStdString(AddressText(play.address)))
                         .arg(play.port);
        // Set from the zone of a link-local host. The zone of a group goes to the receiver's
        // interface index instead and is printed as "interface=#3" further up.
        if (play.scopeId != 0)
            parts << QStringLiteral("scope=%1").arg(play.scopeId);
        if (play.ttl != 1)
            parts << QStringLiteral("ttl=%1").arg(play.ttl);
        if (play.speed != 1.0)
            parts << QStringLiteral("speed=%1").arg(play.speed);
        // The default is to send once. Zero means repeat until stopped, so it is printed like
        // other changed values, as loop=0.
        if (play.loopCount != 1)
            parts << QStringLiteral("loop=%1").arg(play.loopCount);
        if (play.rateBitsPerSecond != 0)
            parts << QStringLiteral("rate=%1").arg(play.rateBitsPerSecond);
        if (play.datagramSize != 1316)
            parts << QStringLiteral("datagram-size=%1").arg(play.datagramSize);
    }
    if (settings.also)
        parts << QStringLiteral("also=%1:%2/%3#%4/%5")
                     .arg(QString::fromStdString(settings.also->group))
                     .arg(settings.also->port)
                     .arg(QString::fromStdString(settings.also->interfaceText))
                     .arg(settings.also->interfaceIndex)
                     .arg(QString::fromStdString(settings.also->source));
    // Compared with the named default rather than a number, so the rows that give no merge window
    // stay right if the default changes.
    if (settings.mergeWindow != DefaultMergeWindow)
        parts << QStringLiteral("merge-window=%1ms").arg(settings.mergeWindow.count());
    // The parts come out in the order of the tests above, not in the order of the command line.
    // Expected texts in parse_data have to follow this order, and moving a block here changes
    // them.
    return parts.join(' ');
}

} // namespace

// QtTest runs each private slot as a test. Where a slot has a partner ending in _data, that one
// fills a table first and the test then runs once for each row. The tests share no members, so
// they can run singly or in any order.
class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void realInterface();
    void interfaceIndex_data();
    void interfaceIndex();
    void helpNamesOnlyOptionsThatExist();
    void eachOptionReadAsDeclared();
    void eachOptionInHelpAndManual();
    void helpLayout();
    void helpOfEachBuild_data();
    void helpOfEachBuild();
    void version();
};

// Fills the table for parse(), one command line to a row. An accepted row has an empty error and
// the text Describe gives for its options; a refused row has an empty settings text and the exact
// message. Since parse() compares both columns in either case, a refused row also requires that no
// half-read settings come back.
void CommandLineTest::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("settings"); // what an accepted line sets
    QTest::addColumn<QString>("error");    // the message for a refused line

    using L = QStringList;
    // Accepted.
    QTest::newRow("no argument: the window as it is") << L{} << ""
                                                      << "";
    QTest::newRow("port, separate value") << L{"--port", "5004"} << "port=5004"
                                          << "";
    QTest::newRow("port, joined by '='") << L{"--port=5004"} << "port=5004"
                                         << "";
    QTest::newRow("port, short") << L{"-p", "1234"} << "port=1234"
                                 << "";
    QTest::newRow("port, short, value attached") << L{"-p1234"} << "port=1234"
                                                 << "";
    QTest::newRow("port 65535") << L{"-p", "65535"} << "port=65535"
                                << "";
    // Base ten in spite of the zeros: "0010" has to give 10, where a conversion that honours octal
    // prefixes would give 8.
    QTest::newRow("port, leading zeros are decimal") << L{"-p", "0010"} << "port=10"
                                                     << "";
    // A repeated option is no fault; the later value replaces the earlier one, whichever form each
    // was typed in.
    QTest::newRow("last port wins") << L{"-p", "1", "--port", "2"} << "port=2"
                                    << "";
    QTest::newRow("group") << L{"--group", "239.1.1.1"} << "multicast group=239.1.1.1"
                           << "";
    QTest::newRow("group, lowest") << L{"-g224.0.0.0"} << "multicast group=224.0.0.0"
                                   << "";
    QTest::newRow("group, highest")
        << L{"-g", "239.255.255.255"} << "multicast group=239.255.255.255"
        << "";
    QTest::newRow("unicast") << L{"-u"} << "unicast"
                             << "";
    QTest::newRow("bundled flags") << L{"-us"} << "start unicast"
                                   << "";
    // The first letter that takes a value ends the bundle and takes the rest of the word: -u, -s,
    // then -p with "5000".
    QTest::newRow("bundled flags, then a value") << L{"-usp5000"} << "start port=5000 unicast"
                                                 << "";
    // The expected text follows Describe's order, not that of the arguments. The 600 seconds
    // become 600000ms.
    QTest::newRow("window, every setting")
        << L{"--group=239.1.1.1", "-p",          "5000", "-f", "/tmp/a.ts",
             "--start",           "--overwrite", "-d",   "600"}
        << "start overwrite port=5000 multicast group=239.1.1.1 file=/tmp/a.ts duration=600000ms"
        << "";
    // An option that needs a value takes the next word as it stands, so a leading dash does not
    // turn the file name into options.
    QTest::newRow("file starting with '-' as a value") << L{"--file", "-odd.ts"} << "file=-odd.ts"
                                                       << "";
    QTest::newRow("headless to standard output")
        << L{"--headless", "--group", "239.1.1.1", "--port", "5000", "--file", "-"}
        << "headless port=5000 multicast group=239.1.1.1 file=-"
        << "";
    QTest::newRow("headless, unicast, options in any order")
        << L{"-f", "x.ts", "-u", "--headless"} << "headless unicast file=x.ts"
        << "";
    QTest::newRow("headless with --start is allowed")
        << L{"--headless", "-s", "-u", "-f", "x"} << "headless start unicast file=x"
        << "";
    QTest::newRow("duration, decimal") << L{"-d", "1.5"} << "duration=1500ms"
                                       << "";
    QTest::newRow("duration, no whole part") << L{"-d", ".25"} << "duration=250ms"
                                             << "";
    QTest::newRow("duration, trailing point") << L{"-d", "2."} << "duration=2000ms"
                                              << "";
    QTest::newRow("duration, smallest") << L{"-d", "0.001"} << "duration=1ms"
                                        << "";
    // 0.0005 s is half a millisecond and rounds up to 1ms, which reaches the minimum. Rounding
    // comes before the range check; 0.0004 s is refused further down because it rounds to 0.
    QTest::newRow("duration, half a millisecond rounds up")
        << L{"--duration=0.0005"} << "duration=1ms"
        << "";
    // 1.0004999 s is 1000.4999 ms, just short of the half, so it rounds to 1000ms. Together with
    // the row before, this fixes where the rounding turns.
    QTest::newRow("duration, below half a millisecond rounds down")
        << L{"--duration=1.0004999"} << "duration=1000ms"
        << "";
    // The upper limit of 1000000000 s is 1000000000000 ms, which no longer fits 32 bits.
    QTest::newRow("duration, longest") << L{"-d", "1000000000"} << "duration=1000000000000ms"
                                       << "";
    QTest::newRow("interface by name")
        << L{"-g", "239.1.1.1", "-i", "eth1"} << "multicast group=239.1.1.1 interface=eth1#3"
        << "";
    // An interface without a group is accepted when a window is used, since the window has a group
    // of its own. The text is kept as typed and the index 3 comes from the resolver.
    QTest::newRow("interface by address, window's group")
        << L{"--interface=192.0.2.1"} << "interface=192.0.2.1#3"
        << "";
    QTest::newRow("IPv6 group") << L{"--group", "ff3e::8000:1"} << "multicast group=ff3e::8000:1"
                                << "";
    // The address is kept as typed: upper-case letters are neither folded nor rewritten in a
    // canonical form.
    QTest::newRow("IPv6 group, site-local") << L{"-g", "FF15::1234"} << "multicast group=FF15::1234"
                                            << "";
    QTest::newRow("IPv6 link-local group on an interface")
        << L{"-g", "ff02::1234", "-i", "eth1"} << "multicast group=ff02::1234 interface=eth1#3"
        << "";
    // The zone supplies the interface, so the index is 3 while the interface text stays empty, and
    // the group keeps its zone in the text.
    QTest::newRow("IPv6 link-local group, its zone the interface")
        << L{"-g", "ff02::1234%eth1"} << "multicast group=ff02::1234%eth1 interface=#3"
        << "";
    QTest::newRow("IPv6 link-local group, zone and interface agree")
        << L{"-g", "ff02::1234%eth1", "-i", "192.0.2.1"}
        << "multicast group=ff02::1234%eth1 interface=192.0.2.1#3"
        << "";
    QTest::newRow("IPv6 source-specific") << L{"-g", "ff3e::8000:1", "--source", "2001:db8::7"}
                                          << "multicast group=ff3e::8000:1 source=2001:db8::7"
                                          << "";
    QTest::newRow("source-specific") << L{"-g", "232.1.1.1", "--source", "192.0.2.9"}
                                     << "multicast group=232.1.1.1 source=192.0.2.9"
                                     << "";
    // The double dash is consumed as a separator and is not itself an unexpected argument; a word
    // after it would be.
    QTest::newRow("-- ends the options") << L{"-u", "--"} << "unicast"
                                         << "";
    // The part that Describe gives for the first path in the rows below. It can be a prefix
    // because Describe prints the second path and the merge window last. No port appears in it, as
    // none is named on those lines.
    const QString headlessGroup = "headless multicast group=239.1.1.1 file=a.ts";
    // Port 0 in the second path records that none was typed, so it follows the port of the first
    // path.
    QTest::newRow("also, another group on the same port")
        << L{"--headless", "-g", "239.1.1.1", "-f", "a.ts", "--also", "239.2.2.2"}
        << headlessGroup + " also=239.2.2.2:0/#0/"
        << "";
    // The same group may be listed twice as long as something else tells the paths apart; here the
    // port, the interface and the source all do. The largest merge window, 1000, is taken as well.
    QTest::newRow("also, the same group on another interface, its own source and window")
        << L{"--headless",
             "-g",
             "239.1.1.1",
             "-f",
             "a.ts",
             "--also=239.1.1.1:5002",
             "--also-interface",
             "eth1",
             "--also-source",
             "192.0.2.9",
             "--merge-window",
             "1000"}
        << headlessGroup + " also=239.1.1.1:5002/eth1#3/192.0.2.9 merge-window=1000ms"
        << "";
    // Brackets are needed to tell the port from the address. They are gone from the stored group,
    // while the zone stays in it and also gives the index 3.
    QTest::newRow("also, a link-local IPv6 group with its port, the interface its zone")
        << L{"--headless", "-g", "ff3e::8000:1", "-f", "a.ts", "--also", "[ff02::8000:2%eth1]:5002"}
        << "headless multicast group=ff3e::8000:1 file=a.ts also=ff02::8000:2%eth1:5002/#3/"
        << "";
    // The two paths may be of different families. Just a path and its own source have to match,
    // here ff3e::8000:2 with 2001:db8::7.
    QTest::newRow("also, an IPv6 group beside an IPv4 one, with a source of its family")
        << L{"--headless", "-g",           "239.1.1.1",     "-f",         "a.ts",
             "--also",     "ff3e::8000:2", "--also-source", "2001:db8::7"}
        << headlessGroup + " also=ff3e::8000:2:0/#0/2001:db8::7"
        << "";
    QTest::newRow("also, in the window") << L{"-g", "239.1.1.1", "--also", "239.2.2.2"}
                                         << "multicast group=239.1.1.1 also=239.2.2.2:0/#0/"
                                         << "";
    // With unicast the second path is a bare port, so the group in front of the colon is empty.
    // "--merge-w" also shows that a shortened name takes a joined value.
    QTest::newRow("also, unicast on another port")
        << L{"--headless", "-u", "-p", "5000", "-f", "a.ts", "--also", "5002", "--merge-w=20"}
        << "headless port=5000 unicast file=a.ts also=:5002/#0/ merge-window=20ms"
        << "";
    QTest::newRow("help") << L{"--help"} << "help"
                          << "";
    QTest::newRow("help, short") << L{"-h"} << "help"
                                 << "";
    QTest::newRow("version, short") << L{"-V"} << "version"
                                    << "";
    // As in GNU tools, reading stops at --help: what follows is not looked at.
    QTest::newRow("help stops the reading")
        << L{"-p", "7", "--help", "--bogus", "--unicast", "--group", "239.1.1.1"} << "help port=7"
        << "";
    // The bundle is read letter by letter: -u is kept, -V ends the reading, and the unknown x
    // behind it is not reached.
    QTest::newRow("version in a bundle stops the reading") << L{"-uVx"} << "version unicast"
                                                           << "";

    // Long names may be shortened while only one option starts that way.
    QTest::newRow("abbreviated long option") << L{"--dur", "5"} << "duration=5000ms"
                                             << "";
    QTest::newRow("abbreviated, value joined") << L{"--dur=1.5"} << "duration=1500ms"
                                               << "";
    QTest::newRow("abbreviated flags")
        << L{"--head", "--un", "--fi", "x", "--over"} << "headless overwrite unicast file=x"
        << "";
    QTest::newRow("a whole name that starts another is itself")
        << L{"--play", "a.ts", "--to", "239.1.1.1:5000"}
        << "play=a.ts to=239.1.1.1:5000(239.1.1.1:5000)"
        << "";

    // Recording in files cut by time or size, kept to a count.
    QTest::newRow("rotate every, seconds") << L{"--rotate-every", "90"} << "rotate-every=90s"
                                           << "";
    QTest::newRow("rotate every, s") << L{"--rotate-every=90s"} << "rotate-every=90s"
                                     << "";
    // The units are multiplied out to seconds: 30 minutes are 1800, and in the rows that follow an
    // hour is 3600 and two days are 172800.
    QTest::newRow("rotate every, m") << L{"--rotate-every=30m"} << "rotate-every=1800s"
                                     << "";
    QTest::newRow("rotate every, h") << L{"--rotate-every=1h"} << "rotate-every=3600s"
                                     << "";
    QTest::newRow("rotate every, d") << L{"--rotate-every=2d"} << "rotate-every=172800s"
                                     << "";
    QTest::newRow("rotate every, longest")
        << L{"--rotate-every=1000000000s"} << "rotate-every=1000000000s"
        << "";
    QTest::newRow("rotate size, bytes at the minimum")
        << L{"--rotate-size", "65536"} << "rotate-size=65536"
        << "";
    // 64 times 1024 is 65536, the same minimum as in the row above reached through a unit. It is
    // checked after the multiplication, so "63K" (64512) is refused further down.
    QTest::newRow("rotate size, K at the minimum") << L{"--rotate-size=64K"} << "rotate-size=65536"
                                                   << "";
    // Sizes count in powers of 1024: 500 times 1048576 is 524288000. Rates, tested further down,
    // count in powers of 1000 instead.
    QTest::newRow("rotate size, M is 1024-based")
        << L{"--rotate-size=500M"} << "rotate-size=524288000"
        << "";
    QTest::newRow("rotate size, lower-case g") << L{"--rotate-size=2g"} << "rotate-size=2147483648"
                                               << "";
    QTest::newRow("rotate size, T") << L{"--rotate-size=1T"} << "rotate-size=1099511627776"
                                    << "";
    // The largest value of an unsigned 64-bit integer. One more, typed as a number or reached with
    // a unit, is refused further down.
    QTest::newRow("rotate size, largest")
        << L{"--rotate-size=18446744073709551615"} << "rotate-size=18446744073709551615"
        << "";
    QTest::newRow("keep, with rotate every")
        << L{"--keep", "48", "--rotate-every", "1h"} << "rotate-every=3600s keep=48"
        << "";
    QTest::newRow("keep, with rotate size")
        << L{"--rotate-size=1G", "--keep=1"} << "rotate-size=1073741824 keep=1"
        << "";
    // The largest value of an unsigned 32-bit integer; the next number is refused further down.
    QTest::newRow("keep, largest")
        << L{"--rotate-size=1G", "--keep=4294967295"} << "rotate-size=1073741824 keep=4294967295"
        << "";
    // 20 times 1073741824 is 21474836480 bytes, and 7 times 86400 is 604800 seconds. A limit on
    // free space and one on age may be given together, and neither needs --keep.
    QTest::newRow("keep free and for, with rotate every")
        << L{"--rotate-every=1m", "--keep-free", "20G", "--keep-for=7d"}
        << "rotate-every=60s keep-free=21474836480 keep-for=604800s"
        << "";
    QTest::newRow("keep for, hours")
        << L{"--rotate-size=1G", "--keep-for=36h"} << "rotate-size=1073741824 keep-for=129600s"
        << "";
    // A zero is accepted for this option, unlike for most intervals and sizes here, and has to be
    // recorded as given.
    QTest::newRow("status interval, events only")
        << L{"--headless", "-u", "-f", "a.ts", "--status-interval=0"}
        << "headless unicast file=a.ts status-interval=0s"
        << "";
    QTest::newRow("buffer, smallest") << L{"--buffer", "1M"} << "buffer=1048576"
                                      << "";
    QTest::newRow("buffer, in bytes") << L{"--buffer=1048576"} << "buffer=1048576"
                                      << "";
    // 16 times 1073741824 is 17179869184, the upper limit itself; "16385M", one mebibyte more, is
    // refused.
    QTest::newRow("buffer, largest") << L{"--buffer=16G"} << "buffer=17179869184"
                                     << "";
    QTest::newRow("format pcap") << L{"--format", "pcap"} << "pcap"
                                 << "";
    // The later raw puts the format back to its default, which Describe does not print, hence the
    // empty text.
    QTest::newRow("format, last one counts") << L{"--format=pcap", "--format=raw"} << ""
                                             << "";
    QTest::newRow("strip RTP") << L{"--strip-rtp"} << "strip-rtp"
                               << "";
    // The date codes in the file name have to come through untouched: parsing stores the pattern
    // and does not expand it. 8M becomes 8388608 bytes.
    QTest::newRow("headless around the clock")
        << L{"--headless",
             "-g",
             "239.1.1.1",
             "-p",
             "5000",
             "-f",
             "/srv/rec/n-%Y%m%d-%H%M%S.ts",
             "--rotate-every",
             "1h",
             "--keep",
             "48",
             "--buffer",
             "8M",
             "--format",
             "pcap",
             "--strip-rtp"}
        << "headless port=5000 multicast group=239.1.1.1 file=/srv/rec/n-%Y%m%d-%H%M%S.ts "
           "rotate-every=3600s keep=48 buffer=8388608 pcap strip-rtp"
        << "";

    // Sending a recording.
    QTest::newRow("play to a host, every setting")
        << L{"--play", "a.ts", "--to", "192.0.2.7:1234", "--ttl", "0", "--speed", "2.5", "--loop=3"}
        << "play=a.ts to=192.0.2.7:1234(192.0.2.7:1234) ttl=0 speed=2.5 loop=3"
        << "";
    // A bare --loop is stored as 0, the same as the explicit --loop=0 in the next row, so code
    // that sends needs to know just one value for endless.
    QTest::newRow("play, loop without count is forever")
        << L{"--play=a.ts", "--to=239.1.1.1:5000", "--loop"}
        << "play=a.ts to=239.1.1.1:5000(239.1.1.1:5000) loop=0"
        << "";
    QTest::newRow("play, loop 0 is forever too")
        << L{"--play=a.ts", "--to=239.1.1.1:5000", "--loop=0"}
        << "play=a.ts to=239.1.1.1:5000(239.1.1.1:5000) loop=0"
        << "";
    // The brackets belong to the typed form alone. The address read from it has none, which is why
    // the text in parentheses ends in ":5000" right after the last address group.
    QTest::newRow("play to an IPv6 group")
        << L{"--play=a.ts", "--to=[ff3e::8000:1]:5000", "--ttl=8"}
        << "play=a.ts to=[ff3e::8000:1]:5000(ff3e::8000:1:5000) ttl=8"
        << "";
    QTest::newRow("play to IPv6 loopback")
        << L{"--play=a.ts", "--to", "[::1]:5000"} << "play=a.ts to=[::1]:5000(::1:5000)"
        << "";
    // For a group the zone chooses the interface to send from, so it lands in the interface index
    // and no scope is set.
    QTest::newRow("play to a link-local IPv6 group, its zone the interface")
        << L{"--play=a.ts", "--to", "[ff02::1%eth1]:5000"}
        << "interface=#3 play=a.ts to=[ff02::1%eth1]:5000(ff02::1:5000)"
        << "";
    // For a host the zone is part of the destination itself. It stays with the address as scope 3,
    // and no interface is set, because an interface together with a host is refused.
    QTest::newRow("play to a link-local IPv6 host, its zone kept")
        << L{"--play=a.ts", "--to", "[fe80::1%eth1]:5000"}
        << "play=a.ts to=[fe80::1%eth1]:5000(fe80::1:5000) scope=3"
        << "";
    QTest::newRow("play a group out of an interface")
        << L{"--play=a.ts", "--to=239.1.1.1:5000", "-i", "eth1", "--ttl=255"}
        << "interface=eth1#3 play=a.ts to=239.1.1.1:5000(239.1.1.1:5000) ttl=255"
        << "";
    // Rates are decimal: 20M is 20000000 bits per second, not 20 times 1048576. The largest port
    // is tried in the destination too.
    QTest::newRow("play, rate and datagram size")
        << L{"--play=a.ts", "--to=239.1.1.1:65535", "--rate", "20M", "--datagram-size", "188"}
        << "play=a.ts to=239.1.1.1:65535(239.1.1.1:65535) rate=20000000 datagram-size=188"
        << "";
    // 2.5 times 1000 is 2500. Rates accept a fraction, which sizes such as "1.5G" do not.
    QTest::newRow("play, rate with a fraction and k")
        << L{"--play=a.ts", "--to=239.1.1.1:1", "--rate=2.5k", "--datagram-size=65507"}
        << "play=a.ts to=239.1.1.1:1(239.1.1.1:1) rate=2500 datagram-size=65507"
        << "";
    QTest::newRow("play, rate in bits, smallest")
        << L{"--play=a.ts", "--to=239.1.1.1:1", "--rate=1"}
        << "play=a.ts to=239.1.1.1:1(239.1.1.1:1) rate=1"
        << "";
    // 100 times 1000000000 is 100000000000, the largest rate taken and too big for 32 bits.
    QTest::newRow("play, rate largest, G")
        << L{"--play=a.ts", "--to=239.1.1.1:1", "--rate=100G"}
        << "play=a.ts to=239.1.1.1:1(239.1.1.1:1) rate=100000000000"
        << "";
    // 1.0000000001 times 1000 is 1000.0000001. The part below one bit per second is cut off, not
    // refused.
    QTest::newRow("play, fraction below a bit is dropped")
        << L{"--play=a.ts", "--to=239.1.1.1:1", "--rate=1.0000000001k"}
        << "play=a.ts to=239.1.1.1:1(239.1.1.1:1) rate=1000"
        << "";
    // Both values are valid and the later one counts. The first is there to show that a number may
    // start with its point; it would be reported if it were not accepted.
    QTest::newRow("play, speed smallest step and largest")
        << L{"--play=a.ts", "--to=239.1.1.1:1", "--speed=.5", "--speed=1000"}
        << "play=a.ts to=239.1.1.1:1(239.1.1.1:1) speed=1000"
        << "";
    QTest::newRow("play, slowest speed") << L{"--play=a.ts", "--to=239.1.1.1:1", "--speed=0.001"}
                                         << "play=a.ts to=239.1.1.1:1(239.1.1.1:1) speed=0.001"
                                         << "";

    // Refused: the message names the option and the value.
    QTest::newRow("port out of range") << L{"--port", "70000"} << ""
                                       << "halvorn: invalid port '70000' for --port (1-65535)";
    // The message names the option in the form typed, -p here and --port in the row above, so a
    // user finds it on the line.
    QTest::newRow("port 65536") << L{"-p65536"} << ""
                                << "halvorn: invalid port '65536' for -p (1-65535)";
    // More digits than any integer type here can hold. It has to be refused as out of range, not
    // wrap round to some valid port.
    QTest::newRow("port, huge number")
        << L{"-p", "99999999999999999999999"} << ""
        << "halvorn: invalid port '99999999999999999999999' for -p (1-65535)";
    QTest::newRow("port, hexadecimal") << L{"--port=0x1388"} << ""
                                       << "halvorn: invalid port '0x1388' for --port (1-65535)";
    QTest::newRow("port, negative") << L{"--port", "-1"} << ""
                                    << "halvorn: invalid port '-1' for --port (1-65535)";
    // Digits and nothing else make a port. Common C conversions would accept the plus sign, and
    // the leading blank tried below, so these rows keep the check stricter than such a conversion.
    QTest::newRow("port, sign") << L{"--port", "+5"} << ""
                                << "halvorn: invalid port '+5' for --port (1-65535)";
    QTest::newRow("port, trailing junk") << L{"--port", "5000x"} << ""
                                         << "halvorn: invalid port '5000x' for --port (1-65535)";
    QTest::newRow("port, blank") << L{"--port", " 5000"} << ""
                                 << "halvorn: invalid port ' 5000' for --port (1-65535)";
    // An empty joined value is still a value, so it is reported as an invalid port. The next row
    // has no value at all and gets a different message.
    QTest::newRow("port, empty") << L{"--port="} << ""
                                 << "halvorn: invalid port '' for --port (1-65535)";
    QTest::newRow("port, no value") << L{"--port"} << ""
                                    << "halvorn: option '--port' needs a value";
    QTest::newRow("short port, no value") << L{"-u", "-p"} << ""
                                          << "halvorn: option '-p' needs a value";
    QTest::newRow("group, unicast address")
        << L{"--group", "10.0.0.1"} << ""
        << "halvorn: invalid group '10.0.0.1' for --group (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    QTest::newRow("group, just above the range")
        << L{"-g", "240.0.0.1"} << ""
        << "halvorn: invalid group '240.0.0.1' for -g (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    QTest::newRow("group, short form inet_aton would take")
        << L{"-g", "239.1"} << ""
        << "halvorn: invalid group '239.1' for -g (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    QTest::newRow("group, octet too large")
        << L{"-g", "239.1.1.256"} << ""
        << "halvorn: invalid group '239.1.1.256' for -g (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    // A group has to be an address in figures; names are not looked up.
    QTest::newRow("group, host name")
        << L{"-g", "localhost"} << ""
        << "halvorn: invalid group 'localhost' for -g (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    // A link-local IPv6 group is taken, but not without the link it belongs to.
    QTest::newRow("group, IPv6 link-local without an interface")
        << L{"-g", "ff02::1"} << ""
        << "halvorn: 'ff02::1' for --group is valid on one link only: name its interface with "
           "--interface, or as a zone after the address (ff02::1%eth0)";
    // Two faults at once: the group lacks its interface, and it is combined with --unicast. The
    // conflict is the one reported, so that check has to come before the one for the missing
    // interface.
    QTest::newRow("group, IPv6 interface-local without an interface")
        << L{"-g", "ff01::1", "-u"} << ""
        << "halvorn: options '--group' and '--unicast' cannot be used together";
    // The shape of the text chooses the wording: an address that looks like IPv6 gets the IPv6
    // range in its message. This holds for malformed and bracketed texts as well, as the next two
    // rows show.
    QTest::newRow("group, IPv6 not multicast")
        << L{"--group", "2001:db8::1"} << ""
        << "halvorn: invalid group '2001:db8::1' for --group (IPv6 multicast, ff00::/8)";
    QTest::newRow("group, IPv6 malformed")
        << L{"--group", "ff3e::8000::1"} << ""
        << "halvorn: invalid group 'ff3e::8000::1' for --group (IPv6 multicast, ff00::/8)";
    QTest::newRow("group, IPv6 in brackets")
        << L{"--group", "[ff3e::8000:1]"} << ""
        << "halvorn: invalid group '[ff3e::8000:1]' for --group (IPv6 multicast, ff00::/8)";
    // The address is good but its zone resolves to nothing, so the reason in parentheses names the
    // zone instead of the range.
    QTest::newRow("group, IPv6 zone naming no interface")
        << L{"--group", "ff02::1%eth9"} << ""
        << "halvorn: invalid group 'ff02::1%eth9' for --group (no interface 'eth9')";
    // eth1 is index 3 and eth2 index 4. Both exist, but the group cannot belong to two links, and
    // neither is silently preferred.
    QTest::newRow("group, IPv6 zone and --interface disagree")
        << L{"--group", "ff02::1%eth1", "-i", "eth2"} << ""
        << "halvorn: 'ff02::1%eth1' for --group names another interface than 'eth2' for "
           "--interface";
    QTest::newRow("source, IPv6 group")
        << L{"-g", "ff3e::8000:1", "--source", "ff3e::1"} << ""
        << "halvorn: invalid source 'ff3e::1' for --source (unicast IPv6 address)";
    QTest::newRow("source, IPv6 any")
        << L{"-g", "ff3e::8000:1", "--source", "::"} << ""
        << "halvorn: invalid source '::' for --source (unicast IPv6 address)";
    QTest::newRow("source, IPv6 for an IPv4 group")
        << L{"-g", "232.1.1.1", "--source", "2001:db8::7"} << ""
        << "halvorn: options '--group' and '--source' need addresses of one family: '232.1.1.1' "
           "and '2001:db8::7' are not";
    // The source stands first on this line, yet the message lists the group first: the families
    // are compared after the whole line has been read, so the order of the arguments does not
    // show.
    QTest::newRow("source, IPv4 for an IPv6 group")
        << L{"--source", "192.0.2.9", "-g", "ff3e::8000:1"} << ""
        << "halvorn: options '--group' and '--source' need addresses of one family: "
           "'ff3e::8000:1' and '192.0.2.9' are not";
    QTest::newRow("group and unicast")
        << L{"-g", "239.1.1.1", "-u"} << ""
        << "halvorn: options '--group' and '--unicast' cannot be used together";
    // The same message as in the row before, with --group first, whichever of the two was typed
    // first.
    QTest::newRow("unicast and group, other order")
        << L{"--unicast", "--group=239.1.1.1"} << ""
        << "halvorn: options '--group' and '--unicast' cannot be used together";
    QTest::newRow("source without group") << L{"--source", "192.0.2.9"} << ""
                                          << "halvorn: option '--source' needs --group";
    // A complete headless line, accepted as it stands, so in the rows that add to it the added
    // options are the cause of the refusal.
    const L headless{"--headless", "-g", "239.1.1.1", "-f", "a.ts"};
    // The text is neither a multicast group nor a plain port number, so the message explains both
    // forms.
    QTest::newRow("also, not a group")
        << headless + L{"--also", "192.0.2.1"} << ""
        << "halvorn: invalid path '192.0.2.1' for --also (a group, with :PORT if its port "
           "differs, an IPv6 one then in brackets: [GROUP]:PORT; or a PORT for --unicast)";
    QTest::newRow("also, port 0") << headless + L{"--also", "239.2.2.2:0"} << ""
                                  << "halvorn: invalid path '239.2.2.2:0' for --also (a group, "
                                     "with :PORT if its port differs, an IPv6 one then in "
                                     "brackets: [GROUP]:PORT; or a PORT for --unicast)";
    QTest::newRow("also, an IPv6 host, not a group")
        << headless + L{"--also", "[2001:db8::1]:5002"} << ""
        << "halvorn: invalid path '[2001:db8::1]:5002' for --also (a group, with :PORT if its "
           "port differs, an IPv6 one then in brackets: [GROUP]:PORT; or a PORT for --unicast)";
    // The advice names --also-interface, not --interface, because each path has its own interface
    // option.
    QTest::newRow("also, a link-local IPv6 group without its interface")
        << headless + L{"--also", "ff02::1"} << ""
        << "halvorn: 'ff02::1' for --also is valid on one link only: name its interface with "
           "--also-interface, or as a zone after the address (ff02::1%eth0)";
    QTest::newRow("also, a zone that is not its interface")
        << headless + L{"--also", "ff02::1%eth1", "--also-interface", "eth2"} << ""
        << "halvorn: 'ff02::1%eth1' for --also names another interface than 'eth2' for "
           "--also-interface";
    QTest::newRow("also, a source of the other family")
        << headless + L{"--also", "ff3e::8000:2", "--also-source", "192.0.2.9"} << ""
        << "halvorn: options '--also' and '--also-source' need addresses of one family: "
           "'ff3e::8000:2' and '192.0.2.9' are not";
    // The paths are compared by address value, not by text: "ff3e:0::8000:1" is the same address
    // as "ff3e::8000:1". The port 5000 matches too, since the first path names none and 5000 is
    // its default.
    QTest::newRow("also, the first IPv6 path again, written otherwise")
        << L{"--headless", "-g", "ff3e::8000:1", "-f", "a.ts", "--also", "[ff3e:0::8000:1]:5000"}
        << ""
        << "halvorn: option '--also' names the first path again; give it another group, port, "
           "interface or source";
    // The first path gives no port and so uses 5000. Naming that port for the same group adds
    // nothing that would tell the two apart.
    QTest::newRow("also, the first path again")
        << headless + L{"--also", "239.1.1.1:5000"} << ""
        << "halvorn: option '--also' names the first path again; give it another group, port, "
           "interface or source";
    // For unicast the port alone identifies a path, and 5000 is what the first one uses by
    // default.
    QTest::newRow("also, unicast on the same port")
        << L{"--headless", "-u", "-f", "a.ts", "--also", "5000"} << ""
        << "halvorn: option '--also' names the first path again; give it another group, port, "
           "interface or source";
    // The second path has to be of the same kind as the first: a group beside --group, a port
    // beside --unicast. The next row tries the opposite mix.
    QTest::newRow("also, a port for a group")
        << headless + L{"--also", "5002"} << ""
        << "halvorn: option '--also' with --group takes a group (GROUP[:PORT], [GROUP]:PORT)";
    QTest::newRow("also, a group for unicast")
        << L{"--headless", "-u", "-f", "a.ts", "--also", "239.2.2.2"} << ""
        << "halvorn: option '--also' with --unicast takes a PORT";
    QTest::newRow("also-interface with unicast")
        << L{"--headless", "-u", "-f", "a.ts", "--also", "5002", "--also-interface", "eth1"} << ""
        << "halvorn: option '--also-interface' needs a group for --also";
    // The window may supply the first group for a plain recording, but a second path is accepted
    // only when the line itself names the first one.
    QTest::newRow("also, in the window without the first path")
        << L{"-p", "5000", "--also", "5002"} << ""
        << "halvorn: option '--also' needs --group or --unicast";
    QTest::newRow("merge window without also") << headless + L{"--merge-window", "20"} << ""
                                               << "halvorn: option '--merge-window' needs --also";
    QTest::newRow("also-source without also") << headless + L{"--also-source", "192.0.2.9"} << ""
                                              << "halvorn: option '--also-source' needs --also";
    QTest::newRow("merge window too wide")
        << headless + L{"--also", "239.2.2.2", "--merge-window", "1001"} << ""
        << "halvorn: invalid window '1001' for --merge-window (milliseconds, 1 to 1000)";
    // Together with the row above and the accepted 1000 further up, this covers both ends of the
    // range from 1 to 1000.
    QTest::newRow("merge window 0")
        << headless + L{"--also", "239.2.2.2", "--merge-window", "0"} << ""
        << "halvorn: invalid window '0' for --merge-window (milliseconds, 1 to 1000)";
    // One not there yet is looked for at the join, as --interface's is.
    QTest::newRow("also, no interface can have the name")
        << headless + L{"--also", "239.2.2.2", "--also-interface", "eth/9"} << ""
        << "halvorn: unknown interface 'eth/9' for --also-interface";
    // There is also no --group on this line, but the unknown interface is what gets reported: that
    // check comes before the one asking for a first path.
    QTest::newRow("also, interface not there, window")
        << L{"--also", "239.2.2.2", "--also-interface", "eth9"} << ""
        << "halvorn: unknown interface 'eth9' for --also-interface";
    // The line is complete for sending, so the one fault left is an option of the other mode.
    QTest::newRow("also with play")
        << L{"--play", "a.ts", "--to", "239.1.1.1:5000", "--also", "239.2.2.2"} << ""
        << "halvorn: option '--also' is for recording; it cannot be used with --play";
    QTest::newRow("source with unicast")
        << L{"-u", "--source", "192.0.2.9"} << ""
        << "halvorn: options '--source' and '--unicast' cannot be used together";
    QTest::newRow("source, a group address")
        << L{"-g", "232.1.1.1", "--source", "232.1.1.2"} << ""
        << "halvorn: invalid source '232.1.1.2' for --source (unicast IPv4 address)";
    QTest::newRow("source, any address")
        << L{"-g", "232.1.1.1", "--source=0.0.0.0"} << ""
        << "halvorn: invalid source '0.0.0.0' for --source (unicast IPv4 address)";
    // The broadcast address is refused along with groups and the any address: none of them can be
    // the one sender that a source stands for.
    QTest::newRow("source, broadcast")
        << L{"-g", "232.1.1.1", "--source=255.255.255.255"} << ""
        << "halvorn: invalid source '255.255.255.255' for --source (unicast IPv4 address)";
    QTest::newRow("source, not an address")
        << L{"-g", "232.1.1.1", "--source", "sender"} << ""
        << "halvorn: invalid source 'sender' for --source (unicast IPv4 address)";
    // Without --headless the name has to exist when the line is read. The message repeats -i as
    // typed.
    QTest::newRow("interface unknown") << L{"-i", "eth9"} << ""
                                       << "halvorn: unknown interface 'eth9' for -i";
    QTest::newRow("interface unknown, played")
        << L{"--play", "a.ts", "--to", "239.1.1.1:5000", "-i", "eth9"} << ""
        << "halvorn: unknown interface 'eth9' for -i";
    // A headless run looks again when it joins (a socket fault then), unless no interface can
    // ever have that name.
    QTest::newRow("interface not there yet, headless")
        << L{"--headless", "-g", "239.1.1.1", "-i", "eth9", "--file", "a.ts"}
        << "headless multicast group=239.1.1.1 file=a.ts interface=eth9#0"
        << "";
    // A slash cannot be part of a Linux interface name, so waiting would not help and the line is
    // refused even in a headless run.
    QTest::newRow("interface, no name it could have, headless")
        << L{"--headless", "-g", "239.1.1.1", "--interface", "eth/9", "--file", "a.ts"} << ""
        << "halvorn: unknown interface 'eth/9' for --interface";
    // The name has 16 characters, while Linux interface names have at most 15, so this one can be
    // refused without waiting for it to appear.
    QTest::newRow("interface, a name too long, headless")
        << L{"--headless", "-g", "239.1.1.1", "-i", "sixteen-letters0", "--file", "a.ts"} << ""
        << "halvorn: unknown interface 'sixteen-letters0' for -i";
    QTest::newRow("interface, address not held")
        << L{"--interface", "192.0.2.2"} << ""
        << "halvorn: unknown interface '192.0.2.2' for --interface";
    QTest::newRow("interface with unicast")
        << L{"-u", "-i", "eth1"} << ""
        << "halvorn: options '--interface' and '--unicast' cannot be used together";
    QTest::newRow("standard output without --headless")
        << L{"-f", "-"} << ""
        << "halvorn: option '--file' with '-' (standard output) needs --headless";
    QTest::newRow("file, empty") << L{"--file="} << ""
                                 << "halvorn: invalid file '' for --file (empty name)";
    QTest::newRow("headless without file")
        << L{"--headless", "-u"} << ""
        << "halvorn: option '--headless' needs --file (a path, or - for standard output)";
    QTest::newRow("headless without group or unicast")
        << L{"--headless", "-f", "x.ts", "-p", "5000"} << ""
        << "halvorn: option '--headless' needs --group or --unicast";
    QTest::newRow("duration zero")
        << L{"-d", "0"} << ""
        << "halvorn: invalid duration '0' for -d (seconds, 0.001 to 1000000000)";
    // 0.0004 s is 0.4 ms, which rounds to 0. The check runs on the rounded value, so a duration
    // that would end the recording at once is not let through as a positive number.
    QTest::newRow("duration rounding to zero")
        << L{"-d", "0.0004"} << ""
        << "halvorn: invalid duration '0.0004' for -d (seconds, 0.001 to 1000000000)";
    // One millisecond above the limit, so the limit is kept to the millisecond and not just to
    // whole seconds.
    QTest::newRow("duration too long")
        << L{"-d", "1000000000.001"} << ""
        << "halvorn: invalid duration '1000000000.001' for -d (seconds, 0.001 to 1000000000)";
    // The seconds alone exceed a 64-bit integer. The refusal has to come before the multiplication
    // to milliseconds can overflow.
    QTest::newRow("duration, would overflow")
        << L{"-d", "99999999999999999999"} << ""
        << "halvorn: invalid duration '99999999999999999999' for -d (seconds, 0.001 to "
           "1000000000)";
    QTest::newRow("duration, negative")
        << L{"--duration", "-5"} << ""
        << "halvorn: invalid duration '-5' for --duration (seconds, 0.001 to 1000000000)";
    QTest::newRow("duration, unit")
        << L{"--duration", "10s"} << ""
        << "halvorn: invalid duration '10s' for --duration (seconds, 0.001 to 1000000000)";
    // Durations are plain decimal numbers. Exponents, which floating-point conversions usually
    // take, are not accepted.
    QTest::newRow("duration, exponent")
        << L{"--duration", "1e3"} << ""
        << "halvorn: invalid duration '1e3' for --duration (seconds, 0.001 to 1000000000)";
    QTest::newRow("duration, two points")
        << L{"--duration", "1.2.3"} << ""
        << "halvorn: invalid duration '1.2.3' for --duration (seconds, 0.001 to 1000000000)";
    // A digit may be missing before the point or after it, as ".25" and "2." show, but not on both
    // sides.
    QTest::newRow("duration, point alone")
        << L{"--duration", "."} << ""
        << "halvorn: invalid duration '.' for --duration (seconds, 0.001 to 1000000000)";
    QTest::newRow("unknown long option") << L{"--foo"} << ""
                                         << "halvorn: unknown option '--foo'";
    QTest::newRow("unknown long option with a value") << L{"--foo=bar"} << ""
                                                      << "halvorn: unknown option '--foo'";
    // A single dash starts short options, so "-port" is read as -p with the value "ort", and the
    // following 5000 is not reached.
    QTest::newRow("long option with one dash") << L{"-port", "5000"} << ""
                                               << "halvorn: invalid port 'ort' for -p (1-65535)";
    QTest::newRow("unknown short option") << L{"-x"} << ""
                                          << "halvorn: unknown option '-x'";
    // Just the letter at fault is named, not the whole bundle "-uz".
    QTest::newRow("unknown short option in a bundle") << L{"-uz"} << ""
                                                      << "halvorn: unknown option '-z'";
    QTest::newRow("flag given a value") << L{"--start=yes"} << ""
                                        << "halvorn: option '--start' takes no value";
    QTest::newRow("positional argument") << L{"-u", "rec.ts"} << ""
                                         << "halvorn: unexpected argument 'rec.ts'";
    // A dash alone is an ordinary word, not an option. It means standard output only as the value
    // of --file.
    QTest::newRow("lone dash") << L{"-"} << ""
                               << "halvorn: unexpected argument '-'";
    QTest::newRow("option after --") << L{"--", "--help"} << ""
                                     << "halvorn: unexpected argument '--help'";
    // Reading stops at the first fault: the unknown --bogus is not mentioned, so the user gets one
    // message at a time, in the order of the line.
    QTest::newRow("first fault is the one reported")
        << L{"--port", "x", "--bogus"} << ""
        << "halvorn: invalid port 'x' for --port (1-65535)";
    QTest::newRow("port 0") << L{"-p", "0"} << ""
                            << "halvorn: invalid port '0' for -p (1-65535)";
    QTest::newRow("port 0, leading zeros") << L{"--port=00000"} << ""
                                           << "halvorn: invalid port '00000' for --port (1-65535)";
    // The candidates and their order are compared exactly, so adding, removing or moving an option
    // whose name begins with s changes this row.
    QTest::newRow("ambiguous abbreviation")
        << L{"--s"} << ""
        << "halvorn: option '--s' is ambiguous; possibilities: '--source' '--strip-rtp' "
           "'--start' '--status-interval' '--speed'";
    // The joined value is left out of the message; the part in front of the equals sign is what is
    // ambiguous.
    QTest::newRow("ambiguous abbreviation with a value")
        << L{"--rotate=1h"} << ""
        << "halvorn: option '--rotate' is ambiguous; possibilities: '--rotate-every' "
           "'--rotate-size'";
    // Once the short form has been resolved, messages use the full name, --overwrite, although
    // "--over" was typed.
    QTest::newRow("abbreviated flag given a value")
        << L{"--over=yes"} << ""
        << "halvorn: option '--overwrite' takes no value";
    QTest::newRow("abbreviated option, no value") << L{"--po"} << ""
                                                  << "halvorn: option '--port' needs a value";
    QTest::newRow("abbreviated option, value fault names it whole")
        << L{"--po", "x"} << ""
        << "halvorn: invalid port 'x' for --port (1-65535)";
    // An empty name is the beginning of every long name, but it is reported as unknown rather than
    // as ambiguous with a list of them all.
    QTest::newRow("empty long name") << L{"--=5"} << ""
                                     << "halvorn: unknown option '--'";
    QTest::newRow("unknown letter after a long flag") << L{"--start", "-zu"} << ""
                                                      << "halvorn: unknown option '-z'";

    // The end shared by the messages below, which differ in the value alone.
    const QString interval = " (seconds, or with s, m, h or d: 90s, 30m, 1h; at least 1 s)";
    // 11575 days are 1000080000 s, just above the limit of 1000000000, so the limit applies after
    // the unit is multiplied in. The last value is too large before any multiplication. "1H" is
    // refused although sizes accept a lower-case g: time units are lower case only.
    for (const char *value : {"0", "0h", "1.5h", "1H", "h", "-1h", "1 h", "1hh", "", "1000000001",
                              "11575d", "99999999999999999999s"})
        QTest::addRow("rotate every %s", value)
            << L{"--rotate-every", value} << ""
            << "halvorn: invalid interval '" + QString::fromLatin1(value) + "' for --rotate-every" +
                   interval;
    // 65535 and 63K (64512) lie just below the minimum of 65536. 18446744073709551616 is 2 to the
    // power 64 and does not fit; 16777216T is the same number, 2^24 times 2^40, so the overflow
    // has to be caught in the multiplication as well as in the digits.
    for (const char *value : {"0", "65535", "63K", "1.5G", "500MB", "1P", "M", "-1M", " 1M", "",
                              "18446744073709551616", "16777216T"})
        QTest::addRow("rotate size %s", value)
            << L{"--rotate-size", value} << ""
            << "halvorn: invalid size '" + QString::fromLatin1(value) +
                   "' for --rotate-size (bytes, or with K, M, G or T; at least 64K)";
    // 4294967296 is one more than 32 bits hold. Without that check it would wrap to 0, which is
    // not a valid count either.
    for (const char *value : {"0", "-1", "4294967296", "3x", ""})
        QTest::addRow("keep %s", value) << L{"--rotate-every=1h", "--keep", value} << ""
                                        << "halvorn: invalid count '" + QString::fromLatin1(value) +
                                               "' for --keep (a whole number, at least 1)";
    QTest::newRow("keep without rotation")
        << L{"--keep", "3", "-f", "a.ts"} << ""
        << "halvorn: option '--keep' needs --rotate-every or --rotate-size";
    QTest::newRow("keep free without rotation")
        << L{"--keep-free", "1G", "-f", "a.ts"} << ""
        << "halvorn: option '--keep-free' needs --rotate-every or --rotate-size";
    QTest::newRow("keep for without rotation")
        << L{"--keep-for=7d"} << ""
        << "halvorn: option '--keep-for' needs --rotate-every or --rotate-size";
    // Free space has no 64K minimum as the file size does, but 0 is refused because it would set
    // no limit. Rotation is given on the line so that the value is the only fault.
    for (const char *value : {"0", "1x", ""})
        QTest::addRow("keep free %s", value)
            << L{"--rotate-every=1h", "--keep-free", value} << ""
            << "halvorn: invalid size '" + QString::fromLatin1(value) +
                   "' for --keep-free (bytes, or with K, M, G or T: 10G)";
    for (const char *value : {"0", "7w", "-1d"})
        QTest::addRow("keep for %s", value)
            << L{"--rotate-every=1h", "--keep-for", value} << ""
            << "halvorn: invalid age '" + QString::fromLatin1(value) +
                   "' for --keep-for (seconds, or with s, m, h or d: 36h, 7d; at least 1 s)";
    // 86401 is one above the limit of 86400. Zero is missing from this list because it is valid
    // here, with a meaning of its own.
    for (const char *value : {"-1", "86401", "1.5"})
        QTest::addRow("status interval %s", value)
            << L{"--headless", "-u", "-f", "a.ts", "--status-interval", value} << ""
            << "halvorn: invalid interval '" + QString::fromLatin1(value) +
                   "' for --status-interval (whole seconds, 0 to 86400; 0: events only)";
    QTest::newRow("status interval with a window")
        << L{"--status-interval=5"} << ""
        << "halvorn: option '--status-interval' needs --headless";
    // Standard output cannot be closed and opened again under a new name, so a line that both
    // rotates and writes to "-" cannot be carried out. The message names whichever rotation option
    // was given, as the next row shows for time.
    QTest::newRow("rotating standard output")
        << L{"--headless", "-u", "-f", "-", "--rotate-size=1M"} << ""
        << "halvorn: option '--rotate-size' cannot cut standard output; give --file a path";
    QTest::newRow("rotating standard output by time")
        << L{"--rotate-every=1m", "--headless", "-u", "-f", "-"} << ""
        << "halvorn: option '--rotate-every' cannot cut standard output; give --file a path";
    // 1048575 and 1023K fall just below 1M. 16385M is one above 16384M, which is 16G. In "64m."
    // the number and unit would be fine, but the trailing point makes the value invalid.
    for (const char *value : {"1048575", "1023K", "17G", "16385M", "1T", "0", "64m.", ""})
        QTest::addRow("buffer %s", value)
            << L{"--buffer", value} << ""
            << "halvorn: invalid size '" + QString::fromLatin1(value) +
                   "' for --buffer (1M to 16G; bytes, or with K, M or G)";
    // Format names have to match whole and in lower case: neither the longer "pcapng" nor "PCAP"
    // counts as pcap.
    for (const char *value : {"PCAP", "ts", "", "pcapng"})
        QTest::addRow("format %s", value)
            << L{"--format", value} << ""
            << "halvorn: invalid format '" + QString::fromLatin1(value) +
                   "' for --format (raw or pcap)";
    QTest::newRow("strip RTP given a value") << L{"--strip-rtp=1"} << ""
                                             << "halvorn: option '--strip-rtp' takes no value";

    // Sending: its own mode, with its own options only.
    const L play{"--play", "a.ts", "--to", "239.1.1.1:5000"};
    QTest::newRow("play, no file") << L{"--play"} << ""
                                   << "halvorn: option '--play' needs a value";
    // The name is checked although --play has its value syntactically: joined and empty, it is a
    // bad value and not a missing one.
    QTest::newRow("play, empty name") << L{"--play=", "--to=239.1.1.1:1"} << ""
                                      << "halvorn: invalid file '' for --play (empty name)";
    QTest::newRow("play without --to") << L{"--play", "a.ts"} << ""
                                       << "halvorn: option '--play' needs --to (ADDRESS:PORT)";
    for (const char *value : {"239.1.1.1", "239.1.1.1:0", "239.1.1.1:65536",
                              "239.1.1.1:", "host:5000", "0.0.0.0:5000", "255.255.255.255:5000",
                              "240.0.0.1:5000", ":5000", "239.1.1.1:5000:1", "239.1.1:5000", ""})
        QTest::addRow("to %s", value)
            << L{"--play", "a.ts", "--to", value} << ""
            << "halvorn: invalid destination '" + QString::fromLatin1(value) +
                   "' for --to (IPv4 ADDRESS:PORT, a group or a host; port 1-65535)";
    // The values just outside 0 to 255 are refused; both ends themselves are accepted in rows
    // above.
    for (const char *value : {"256", "-1", "1.5", ""})
        QTest::addRow("ttl %s", value)
            << play + L{"--ttl", value} << ""
            << "halvorn: invalid TTL '" + QString::fromLatin1(value) + "' for --ttl (0-255)";
    // "nan" and "inf" are here because usual floating-point conversions accept them. They must not
    // get through, since a comparison with nan is false and a plain range check could miss it.
    // 1000.5 is over the maximum.
    for (const char *value :
         {"0", "0.0", "-1", "+2", "1e3", "1000.5", ".", "1.2.3", "nan", "inf", "2x", ""})
        QTest::addRow("speed %s", value)
            << play + L{"--speed", value} << ""
            << "halvorn: invalid speed '" + QString::fromLatin1(value) +
                   "' for --speed (a number above 0, at most 1000)";
    // These are above 0 and so would satisfy the other speed message. They have a separate one
    // that gives the real lower limit, 0.001, which is itself accepted.
    for (const char *value : {"0.0009", "0.000000001"})
        QTest::addRow("speed %s", value)
            << play + L{"--speed", value} << ""
            << "halvorn: invalid speed '" + QString::fromLatin1(value) +
                   "' for --speed (at least 0.001: slower than the clock keeps)";
    // The value is joined with an equals sign because the count is optional; a separate word would
    // not be read as its value. An empty count after the sign is refused, though a bare --loop is
    // fine.
    for (const char *value : {"x", "-1", "4294967296", ""})
        QTest::addRow("loop %s", value)
            << play + L{QStringLiteral("--loop=") + value} << ""
            << "halvorn: invalid count '" + QString::fromLatin1(value) +
                   "' for --loop (a whole number; 0 repeats until stopped)";
    // Because the count is optional, a separate "3" cannot belong to it and becomes a word that no
    // option takes.
    QTest::newRow("loop's count only joined to it") << play + L{"--loop", "3"} << ""
                                                    << "halvorn: unexpected argument '3'";
    // "0.5" falls to 0 when the part below one bit is dropped, so it is refused like 0.
    // 100000000001 is one above 100G. The case of the unit matters here: k is accepted in lower
    // case, but "20m" is not taken for 20M.
    for (const char *value : {"0", "0.5", "0k", "101G", "100000000001", "20m", "20Mbit", "1e6",
                              "-5M", ".", "M", "1.2.3M", ""})
        QTest::addRow("rate %s", value)
            << play + L{"--rate", value} << ""
            << "halvorn: invalid rate '" + QString::fromLatin1(value) +
                   "' for --rate (bits per second, or with k, M or G; at most 100G)";
    // 65508 is one above the maximum. No unit letters are accepted for this size, so "1K" fails
    // although 1024 would be in range.
    for (const char *value : {"0", "65508", "1K", ""})
        QTest::addRow("datagram size %s", value)
            << play + L{"--datagram-size", value} << ""
            << "halvorn: invalid size '" + QString::fromLatin1(value) +
                   "' for --datagram-size (1-65507)";
    // Pairs the words to add with the long name the message has to show. Unlike a bad value, which
    // is reported under the form typed, an option of the wrong mode is reported by its long name:
    // "-s" as --start. "--keep=2" and "--headless" lack options they need when recording, but the
    // conflict with --play comes first.
    const std::pair<L, QString> recordingOnly[] = {{L{"--headless"}, "--headless"},
                                                   {L{"-s"}, "--start"},
                                                   {L{"-p", "5000"}, "--port"},
                                                   {L{"-g", "239.1.1.2"}, "--group"},
                                                   {L{"-u"}, "--unicast"},
                                                   {L{"--source=192.0.2.9"}, "--source"},
                                                   {L{"-f", "b.ts"}, "--file"},
                                                   {L{"--overwrite"}, "--overwrite"},
                                                   {L{"-d", "5"}, "--duration"},
                                                   {L{"--rotate-every=1h"}, "--rotate-every"},
                                                   {L{"--rotate-size=1G"}, "--rotate-size"},
                                                   {L{"--keep=2"}, "--keep"},
                                                   {L{"--buffer=8M"}, "--buffer"},
                                                   {L{"--format=pcap"}, "--format"},
                                                   {L{"--strip-rtp"}, "--strip-rtp"}};
    // The complete play line plus one foreign option. The words joined by blanks give the row a
    // readable name in the test output.
    for (const auto &[extra, name] : recordingOnly)
        QTest::addRow("play with %s", qPrintable(extra.join(' ')))
            << play + extra << ""
            << "halvorn: option '" + name + "' is for recording; it cannot be used with --play";
    // The reverse case: sending options on a recording line. Taking the first section before "="
    // cuts "--ttl=2" down to the "--ttl" the message shows, and leaves "--loop", which has no
    // equals sign, whole.
    for (const L &extra : {L{"--to=239.1.1.1:5000"}, L{"--ttl=2"}, L{"--speed=2"}, L{"--loop"},
                           L{"--rate=1M"}, L{"--datagram-size=188"}})
        QTest::addRow("%s without --play", qPrintable(extra.first()))
            << L{"-u"} + extra << ""
            << "halvorn: option '" + extra.first().section('=', 0, 0) + "' needs --play";
    // Each of these gets the IPv6 wording, even the IPv4 address in brackets, because the brackets
    // mark the form. Without brackets, as in "::1:5000", the port could not be told from the last
    // group of the address. An empty zone and the any address are refused as well.
    for (const char *value :
         {"[::1:5000", "[::1]5000", "[::1]", "[::1]:", "[::1]:0", "[]:5000", "[192.0.2.7]:5000",
          "[::]:5000", "[ff3e::1]:65536", "::1:5000", "ff3e::8000:1:5000", "[fe80::1%]:5000"})
        QTest::addRow("to %s", value)
            << L{"--play", "a.ts", "--to", value} << ""
            << "halvorn: invalid destination '" + QString::fromLatin1(value) +
                   "' for --to (IPv6 [ADDRESS]:PORT, the address in brackets, a group or a host; "
                   "port 1-65535)";
    QTest::newRow("to, zone naming no interface")
        << L{"--play", "a.ts", "--to", "[fe80::1%eth9]:5000"} << ""
        << "halvorn: invalid destination '[fe80::1%eth9]:5000' for --to (no interface 'eth9')";
    // The advice offers just the zone, because --interface is not allowed with a host; the row for
    // a group below offers both ways.
    QTest::newRow("to, link-local host without its zone")
        << L{"--play", "a.ts", "--to", "[fe80::1]:5000"} << ""
        << "halvorn: '[fe80::1]:5000' for --to is valid on one link only: name its interface as "
           "a zone after the address ([fe80::1%eth0]:5000)";
    QTest::newRow("to, link-local without an interface")
        << L{"--play", "a.ts", "--to", "[ff02::1]:5000"} << ""
        << "halvorn: '[ff02::1]:5000' for --to is valid on one link only: name its interface "
           "with --interface, or as a zone after the address (ff02::1%eth0)";
    QTest::newRow("play to a host through an interface")
        << L{"--play", "a.ts", "--to", "192.0.2.7:5000", "--interface", "eth1"} << ""
        << "halvorn: option '--interface' with --play needs a group address for --to";
    // Both options set the pace of sending, so a line that gives the two leaves it undecided and
    // is refused.
    QTest::newRow("rate and speed") << play + L{"--rate=1M", "--speed=2"} << ""
                                    << "halvorn: options '--rate' and '--speed' cannot be used "
                                       "together";
    // Help ends the reading only once it is reached. The bad port stands before it, so the user
    // sees the fault and not the help text.
    QTest::newRow("value fault before --help") << L{"-p", "x", "--help"} << ""
                                               << "halvorn: invalid port 'x' for -p (1-65535)";
}

// Runs once for each row of parse_data. The names and types in the QFETCH lines have to match the
// columns declared there.
void CommandLineTest::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, settings);
    QFETCH(QString, error);

    // The fake resolver keeps the result independent of the machine the tests run on.
    const ParsedCommandLine parsed = ParseCommandLine(ToVector(arguments), FakeResolver);
    // Compared before the settings: a failed QCOMPARE leaves the function, so an unexpected
    // message is shown itself and not just as settings that are missing.
    QCOMPARE(QString::fromStdString(parsed.error), error);
    // Checked for refused lines too. There the expected text is empty, which holds only if the
    // parser hands back default options along with the error.
    QCOMPARE(Describe(parsed.options), settings);
}

void CommandLineTest::realInterface()
{
    const ParsedCommandLine parsed = ParseCommandLine({"--interface", "lo"}, InterfaceIndex);
    QCOMPARE(QString::fromStdString(parsed.error), QString());
    QCOMPARE(parsed.options.recording.receiver.interfaceText, std::string("lo"));
    // The number itself depends on the system. Zero is what the settings hold when no interface
    // was found, so anything else means the look-up worked.
    QVERIFY(parsed.options.recording.receiver.interfaceIndex != 0);
    // The same interface, found by the address it holds instead of its name.
    QCOMPARE(InterfaceIndex("127.0.0.1"),
             std::optional<unsigned>(parsed.options.recording.receiver.interfaceIndex));

    // The same path with a name no interface has: an empty result from the real look-up has to
    // turn into the same message the fake one leads to.
    const ParsedCommandLine unknown =
        ParseCommandLine({"--interface", "no-such-if0"}, InterfaceIndex);
    QCOMPARE(QString::fromStdString(unknown.error),
             QStringLiteral("halvorn: unknown interface 'no-such-if0' for --interface"));
}

// Texts for which InterfaceIndex has to return nothing on the machine running the test. All rows
// expect the same result, so there is no column for it.
void CommandLineTest::interfaceIndex_data()
{
    QTest::addColumn<QString>("nameOrAddress");
    QTest::newRow("no such name") << "no-such-if0";
    QTest::newRow("empty") << "";
    QTest::newRow("name longer than any interface's") << "lo-but-far-too-long-for-a-name";
    // 192.0.2.0/24 is for documentation: no interface here holds it.
    QTest::newRow("address nobody holds") << "192.0.2.254";
    QTest::newRow("loopback's other addresses are not held") << "127.0.0.2";
    QTest::newRow("IPv6 address nobody holds") << "2001:db8::fe";
    // The number still fits an unsigned 32-bit integer, so this is no overflow case: a text of
    // digits does not become an index merely because it could be one.
    QTest::newRow("number of no interface") << "4000000000";
}

void CommandLineTest::interfaceIndex()
{
    QFETCH(QString, nameOrAddress);
    // The expected value is an empty optional, not 0, so a look-up that reported failure as index
    // 0 would fail this test.
    QCOMPARE(InterfaceIndex(nameOrAddress.toStdString()), std::optional<unsigned>());
}

// Compares the help with the parser in both directions: names found in the text are tried on the
// parser, then the whole set is matched against the parser's own list.
void CommandLineTest::helpNamesOnlyOptionsThatExist()
{
    const QString help = QString::fromStdString(HelpText("halvorn"));
    // A name has to begin and end with a letter, so "--port=PORT" gives "port", "--loop[=COUNT]"
    // gives "loop", and a bare "--" gives nothing.
    static const QRegularExpression longOption(QStringLiteral("--([a-z][a-z-]*[a-z])"));
    std::set<QString> named;
    for (const QRegularExpressionMatch &match : longOption.globalMatch(help))
        named.insert(match.captured(1));
    // Guards against a pattern that no longer matches the text: with an empty set the loop below
    // would pass without testing anything.
    QVERIFY(named.size() >= 12);
    for (const QString &name : named) {
        // Every option the help names is one the parser takes (given a value where it needs one).
        const std::string option = "--" + name.toStdString();
        // Tried both bare and with a value, since the loop does not know which kind each option
        // is. Other errors, such as a missing value, are fine here; only "unknown option" means
        // the help names something that is not there.
        const ParsedCommandLine bare = ParseCommandLine({option}, FakeResolver);
        const ParsedCommandLine valued = ParseCommandLine({option + "=0"}, FakeResolver);
        const std::string unknown = "halvorn: unknown option '" + option + "'";
        QVERIFY2(bare.error != unknown && valued.error != unknown, qPrintable(name));
    }
    // Whole names only (an abbreviation in the help would break as options are added), and every
    // option the parser takes is in the help.
    std::set<QString> options;
    // Collected in a set like the names from the help, so order and repeated mentions do not
    // matter in the comparison.
    for (const std::string &name : LongOptionNames())
        options.insert(QString::fromStdString(name));
    QCOMPARE(named, options);
}

// The letters and value kinds getopt_long is given are the declared ones: each option's short and
// long forms read the same, a value is asked for exactly where one is declared.
void CommandLineTest::eachOptionReadAsDeclared()
{
    // Reduces a command line to its error text, which is all the checks below compare; an accepted
    // line gives an empty text.
    const auto error = [](const std::vector<std::string> &arguments) {
        return QString::fromStdString(ParseCommandLine(arguments, FakeResolver).error);
    };
    const std::vector<DeclaredOption> declared = DeclaredOptions();
    // The two lists the application offers have to be of the same length, otherwise an option left
    // out of one would escape the loop below.
    QCOMPARE(declared.size(), LongOptionNames().size());
    std::set<char> letters;
    for (const DeclaredOption &option : declared) {
        const std::string name = "--" + option.name;
        // For an option without a short form the letter is 0 and this text is a dash and a null
        // character. The code below uses it only after testing the letter.
        const std::string letter = std::string("-") + option.letter;
        const QString longName = QString::fromStdString(name);
        const QString shortName = QString::fromStdString(letter);
        // insert reports false in second when the letter is already in the set, so two options
        // sharing a letter fail here.
        if (option.letter != 0)
            QVERIFY2(letters.insert(option.letter).second, qPrintable(shortName));
        switch (option.value) {
        case OptionValue::Required:
            // The option stands alone at the end of the line, so there is no next word it could
            // take by mistake.
            QCOMPARE(error({name}), "halvorn: option '" + longName + "' needs a value");
            // Leaves the switch, since the remaining checks of this case compare with a short
            // form.
            if (option.letter == 0)
                break;
            // The same demand for the short form shows that the letter was also declared to
            // getopt_long as taking a value.
            QCOMPARE(error({letter}), "halvorn: option '" + shortName + "' needs a value");
            // The same value refused or taken alike, the message naming the form typed.
            for (const std::string value : {"x", "0", "239.1.1.1"})
                QCOMPARE(error({letter + value}),
                         error({name, value}).replace(" for " + longName, " for " + shortName));
            // The loop above covers bad and good values without knowing which is which. For "x",
            // -p reports "for -p" and --port "for --port"; replacing the name makes them equal.
            // Where a value is accepted by itself, the errors left over, or their absence, have to
            // agree too.
            break;
        case OptionValue::Optional:
            // Only joined: a separate word is no value of it.
            QVERIFY2(!error({name}).contains("needs a value"), name.c_str());
            // The stray word is reported even though --play is missing as well, so faults in
            // reading the words come before checks between options.
            QCOMPARE(error({name, "x"}), QStringLiteral("halvorn: unexpected argument 'x'"));
            break;
        case OptionValue::None:
            // A joined value is the one way to give a flag a value; a separate word would be
            // reported as an unexpected argument instead.
            QCOMPARE(error({name + "=1"}), "halvorn: option '" + longName + "' takes no value");
            // Both forms alone have to lead to the same result, whether that is no error or the
            // same missing companion option.
            if (option.letter != 0)
                QCOMPARE(error({letter}), error({name}));
            break;
        }
    }
}

// Each option has its line in the help, in the form it is read (-p, --port=PORT; --loop[=COUNT];
// --overwrite), and its entry in the manual page.
void CommandLineTest::eachOptionInHelpAndManual()
{
    // MANUAL_PAGE is a string literal supplied by the build with the path of the manual source, so
    // the test reads the page itself and not an installed copy.
    QFile manual(QStringLiteral(MANUAL_PAGE));
    // The path is the failure message, so a wrong setting in the build can be seen at once.
    QVERIFY2(manual.open(QIODevice::ReadOnly | QIODevice::Text), MANUAL_PAGE);
    const QString page = QString::fromUtf8(manual.readAll());
    const QString help = QString::fromStdString(HelpText("halvorn"));
    for (const DeclaredOption &option : DeclaredOptions()) {
        const QString name = QString::fromStdString(option.name);
        // Empty when the option has no short form, which selects the other layout in both patterns
        // below.
        const QString letter = option.letter != 0 ? QString(QChar(option.letter)) : QString();
        // What has to follow the name. A required value is an equals sign and capitals, where
        // colons and brackets may also occur; an optional one stands in brackets, like "[=COUNT]";
        // a flag is followed by white space. That last part also keeps --keep from matching the
        // line of --keep-for.
        const QString valueInHelp = option.value == OptionValue::Required   ? "=[A-Z:\\[\\]]+\\s"
                                    : option.value == OptionValue::Optional ? "\\[=[A-Z]+\\]\\s"
                                                                            : "\\s";
        // Without a letter the name is indented by six blanks, the width of "  -p, ", so the long
        // names line up. For the port the pattern becomes "^  -p, --port=" and its value. The
        // multiline option is needed so that ^ matches at the start of each line and not just of
        // the text.
        const QRegularExpression helpLine(
            "^" + (letter.isEmpty() ? QStringLiteral("      ") : "  -" + letter + ", ") + "--" +
                QRegularExpression::escape(name) + valueInHelp,
            QRegularExpression::MultilineOption);
        QVERIFY2(help.contains(helpLine), qPrintable(helpLine.pattern()));

        // Manual pages write an option's hyphen as a backslash and a dash, so "rotate-every" has
        // to be searched for as "rotate\-every".
        const QString escaped = QString(name).replace('-', QStringLiteral("\\-"));
        // The blank before the equals sign may or may not be there, because the font macros take
        // their arguments separated by blanks and print them joined. A flag has to end its line,
        // so a longer name cannot match in its place.
        const QString valueInManual = option.value == OptionValue::Required   ? " ?="
                                      : option.value == OptionValue::Optional ? " \\[="
                                                                              : "$";
        // An entry is a .B, .BI or .BR line. With a letter it reads like: .BR \-p ", " \-\-port
        // =PORT, the quoted comma being an argument of its own. The backslashes are literal text
        // in the page and so are escaped for the pattern.
        const QRegularExpression entry(
            "^\\.B[IR]? " + (letter.isEmpty() ? QString() : "\\\\-" + letter + " \", \" ") +
                QRegularExpression::escape("\\-\\-" + escaped) + valueInManual,
            QRegularExpression::MultilineOption);
        QVERIFY2(page.contains(entry), qPrintable(entry.pattern()));
    }
}

void CommandLineTest::helpLayout()
{
    const std::string help = HelpText("halvorn");
    // The text begins with the usage line, with nothing before it, and the name passed in is put
    // into it unchanged.
    QVERIFY(help.starts_with("Usage: halvorn [OPTION]...\n"));
    // A final newline keeps the shell prompt off the last line of the help.
    QVERIFY(help.ends_with("\n"));
    // A terminal of 80 columns shows every line whole.
    const QStringList lines = QString::fromStdString(help).split('\n');
    // The limit of 79 leaves the last column free. A failing line is printed as the message, so it
    // can be found without counting.
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 79, qPrintable(line));
    // Each status the program can end with is listed, with its number (a whole-line match).
    for (int status : {ExitComplete, ExitNoData, ExitUsage, ExitIncomplete, ExitSocketFault,
                       ExitFileFault, ExitNoDisplay})
        QVERIFY2(lines.contains(QRegularExpression(QStringLiteral("  %1  \\S.*").arg(status))),
                 qPrintable(QString::number(status)));
    // The name the program was started by is the one its usage and examples show.
    QVERIFY(HelpText("/opt/x/halvorn-test").starts_with("Usage: /opt/x/halvorn-test [OPTION]"));
}

namespace {

// The statuses listed under a heading of the help, up to the next heading.
QList<int> StatusesUnder(const QStringList &lines, const QString &heading)
{
    // One digit, indented by exactly two blanks and followed by two more. Continuation lines,
    // which have no number in that place, do not match.
    static const QRegularExpression status(QStringLiteral("^  (\\d)  \\S"));
    QList<int> statuses;
    // indexOf gives -1 for a heading that is not there, so i starts at 0 and the condition i > 0
    // ends the loop at once with an empty list. A heading on the first line gives 1 and is read
    // normally.
    for (qsizetype i = lines.indexOf(heading) + 1; i > 0 && i < lines.size(); ++i) {
        // The next heading is a line that is not indented and ends in a colon. Without this stop
        // the statuses of the following section would be added to the list.
        if (lines[i].endsWith(':') && !lines[i].startsWith(' '))
            break;
        // Lines that are not statuses are passed over, not taken as the end, so a description may
        // run over several lines.
        if (const QRegularExpressionMatch match = status.match(lines[i]); match.hasMatch())
            statuses.append(match.captured(1).toInt());
    }
    return statuses;
}

} // namespace

void CommandLineTest::helpOfEachBuild_data()
{
    QTest::addColumn<HelpFor>("build");
    QTest::addColumn<QStringList>("notOffered"); // options the parser takes that it leaves out
    QTest::addColumn<QList<int>>("recordingStatuses");

    // Nothing is left out in this build, so the help has to name every long option, and statuses 0
    // to 7 are all listed for a recording.
    QTest::newRow("with the window")
        << HelpFor::WindowBuild << QStringList() << QList<int>{0, 1, 2, 3, 4, 5, 6, 7};
    // Without a window there is nothing for --start to act on in the help, so it is expected to be
    // missing, and status 7 with it.
    QTest::newRow("server build") << HelpFor::ServerBuild << QStringList{"start"}
                                  << QList<int>{0, 1, 2, 3, 4, 5, 6};
}

void CommandLineTest::helpOfEachBuild()
{
    QFETCH(HelpFor, build);
    QFETCH(QStringList, notOffered);
    QFETCH(QList<int>, recordingStatuses);

    // The build is passed explicitly, so both texts can be tested in one program, whichever build
    // the test itself belongs to.
    const QString help = QString::fromStdString(HelpText("halvorn", build));
    const QStringList lines = help.split('\n');
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 79, qPrintable(line));

    // Every option the parser takes, less those this build does not offer.
    static const QRegularExpression longOption(QStringLiteral("--([a-z][a-z-]*[a-z])"));
    std::set<QString> named, expected;
    for (const QRegularExpressionMatch &match : longOption.globalMatch(help))
        named.insert(match.captured(1));
    // The expected set is derived from the parser's list, so a new option has to appear in both
    // helps unless its name is added to notOffered for one of them.
    for (const std::string &name : LongOptionNames())
        if (!notOffered.contains(QString::fromStdString(name)))
            expected.insert(QString::fromStdString(name));
    // Equality works in both directions: an option missing from the help fails, and so does one
    // named there that the build should not offer.
    QCOMPARE(named, expected);

    // Each status a recording and a replay can end with, once each, in order.
    QCOMPARE(StatusesUnder(lines, "Exit status of a recording:"), recordingStatuses);
    // Sending has the same statuses in both builds, so they are not a column of the table. The
    // extra parentheses keep the commas in the braces from being read as macro arguments.
    QCOMPARE(StatusesUnder(lines, "Exit status of --play:"), (QList<int>{0, 1, 2, 3, 4, 5}));

    // The server build's help does not offer the window.
    if (build == HelpFor::ServerBuild) {
        // Phrases that make sense only with a window. The short form of --start is looked for as
        // "-s," after white space, because the check on long names above does not see single
        // letters.
        QVERIFY(!help.contains(QRegularExpression(
            QStringLiteral("the window|window opens|default\\.dmp|\\s-s,|no display"))));
        // Leaving the window out is not enough; the text has to say so, which also shows that the
        // server wording was really chosen.
        QVERIFY(help.contains("This build has no window"));
    }
}

void CommandLineTest::version()
{
    const QString text = QString::fromStdString(VersionText());
    // The whole output has to be one line: the name, three numbers separated by points, and a
    // newline. The numbers themselves are left open, so a new release does not need a change here.
    QVERIFY2(QRegularExpression(QStringLiteral("^halvorn \\d+\\.\\d+\\.\\d+\\n$"))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
}

// Provides a main that creates no application object, as the parser and the texts need none. The
// moc output included below it is required because a class with Q_OBJECT is defined in this source
// and not in a header.
QTEST_APPLESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
