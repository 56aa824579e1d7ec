// The command line: what each argument list sets, the exact message for each one refused, the
// help and version texts, and the interface look-up on the machine's own loopback.

#include "app/commandline.h"
#include "capture/netinterface.h"

#include <QRegularExpression>
#include <QTest>

#include <set>

using namespace halvorn;

namespace {

// Stands in for the machine's interfaces: eth1 is index 3 and holds 192.0.2.1.
std::optional<unsigned> FakeResolver(const std::string &nameOrAddress)
{
    if (nameOrAddress == "eth1" || nameOrAddress == "192.0.2.1")
        return 3u;
    return std::nullopt;
}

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
    QStringList parts;
    if (options.help)
        parts << "help";
    if (options.version)
        parts << "version";
    if (options.headless)
        parts << "headless";
    if (options.start)
        parts << "start";
    if (options.overwrite)
        parts << "overwrite";
    if (options.stripRtp)
        parts << "strip-rtp";
    if (options.port)
        parts << QStringLiteral("port=%1").arg(*options.port);
    if (options.multicast)
        parts << (*options.multicast ? "multicast" : "unicast");
    if (!options.group.empty())
        parts << "group=" + QString::fromStdString(options.group);
    if (options.file)
        parts << "file=" + QString::fromStdString(*options.file);
    if (options.duration)
        parts << QStringLiteral("duration=%1ms").arg(options.duration->count());
    if (!options.interfaceText.empty() || options.interfaceIndex != 0)
        parts << QStringLiteral("interface=%1#%2")
                     .arg(QString::fromStdString(options.interfaceText))
                     .arg(options.interfaceIndex);
    if (!options.source.empty())
        parts << "source=" + QString::fromStdString(options.source);
    return parts.join(' ');
}

} // namespace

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
    void helpLayout();
    void version();
};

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
    QTest::newRow("port 0") << L{"-p", "0"} << "port=0"
                            << "";
    QTest::newRow("port 65535") << L{"-p", "65535"} << "port=65535"
                                << "";
    QTest::newRow("port, leading zeros are decimal") << L{"-p", "0010"} << "port=10"
                                                     << "";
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
    QTest::newRow("bundled flags, then a value") << L{"-usp5000"} << "start port=5000 unicast"
                                                 << "";
    QTest::newRow("window, every setting")
        << L{"--group=239.1.1.1", "-p",          "5000", "-f", "/tmp/a.ts",
             "--start",           "--overwrite", "-d",   "600"}
        << "start overwrite port=5000 multicast group=239.1.1.1 file=/tmp/a.ts duration=600000ms"
        << "";
    QTest::newRow("strip RTP, headless") << L{"--headless", "-u", "-f", "a.ts", "--strip-rtp"}
                                         << "headless strip-rtp unicast file=a.ts"
                                         << "";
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
    QTest::newRow("duration, half a millisecond rounds up")
        << L{"--duration=0.0005"} << "duration=1ms"
        << "";
    QTest::newRow("duration, below half a millisecond rounds down")
        << L{"--duration=1.0004999"} << "duration=1000ms"
        << "";
    QTest::newRow("duration, longest") << L{"-d", "1000000000"} << "duration=1000000000000ms"
                                       << "";
    QTest::newRow("interface by name")
        << L{"-g", "239.1.1.1", "-i", "eth1"} << "multicast group=239.1.1.1 interface=eth1#3"
        << "";
    QTest::newRow("interface by address, window's group")
        << L{"--interface=192.0.2.1"} << "interface=192.0.2.1#3"
        << "";
    QTest::newRow("source-specific") << L{"-g", "232.1.1.1", "--source", "192.0.2.9"}
                                     << "multicast group=232.1.1.1 source=192.0.2.9"
                                     << "";
    QTest::newRow("-- ends the options") << L{"-u", "--"} << "unicast"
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
    QTest::newRow("version in a bundle stops the reading") << L{"-uVx"} << "version unicast"
                                                           << "";

    // Refused: the message names the option and the value.
    QTest::newRow("port out of range") << L{"--port", "70000"} << ""
                                       << "halvorn: invalid port '70000' for --port (0-65535)";
    QTest::newRow("port 65536") << L{"-p65536"} << ""
                                << "halvorn: invalid port '65536' for -p (0-65535)";
    QTest::newRow("port, huge number")
        << L{"-p", "99999999999999999999999"} << ""
        << "halvorn: invalid port '99999999999999999999999' for -p (0-65535)";
    QTest::newRow("port, hexadecimal") << L{"--port=0x1388"} << ""
                                       << "halvorn: invalid port '0x1388' for --port (0-65535)";
    QTest::newRow("port, negative") << L{"--port", "-1"} << ""
                                    << "halvorn: invalid port '-1' for --port (0-65535)";
    QTest::newRow("port, sign") << L{"--port", "+5"} << ""
                                << "halvorn: invalid port '+5' for --port (0-65535)";
    QTest::newRow("port, trailing junk") << L{"--port", "5000x"} << ""
                                         << "halvorn: invalid port '5000x' for --port (0-65535)";
    QTest::newRow("port, blank") << L{"--port", " 5000"} << ""
                                 << "halvorn: invalid port ' 5000' for --port (0-65535)";
    QTest::newRow("port, empty") << L{"--port="} << ""
                                 << "halvorn: invalid port '' for --port (0-65535)";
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
    QTest::newRow("group, host name")
        << L{"-g", "localhost"} << ""
        << "halvorn: invalid group 'localhost' for -g (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    QTest::newRow("group, IPv6")
        << L{"-g", "ff02::1"} << ""
        << "halvorn: invalid group 'ff02::1' for -g (IPv4 multicast, 224.0.0.0 to "
           "239.255.255.255)";
    QTest::newRow("group and unicast")
        << L{"-g", "239.1.1.1", "-u"} << ""
        << "halvorn: options '--group' and '--unicast' cannot be used together";
    QTest::newRow("unicast and group, other order")
        << L{"--unicast", "--group=239.1.1.1"} << ""
        << "halvorn: options '--group' and '--unicast' cannot be used together";
    QTest::newRow("source without group") << L{"--source", "192.0.2.9"} << ""
                                          << "halvorn: option '--source' needs --group";
    QTest::newRow("source with unicast")
        << L{"-u", "--source", "192.0.2.9"} << ""
        << "halvorn: options '--source' and '--unicast' cannot be used together";
    QTest::newRow("source, a group address")
        << L{"-g", "232.1.1.1", "--source", "232.1.1.2"} << ""
        << "halvorn: invalid source '232.1.1.2' for --source (unicast IPv4 address)";
    QTest::newRow("source, any address")
        << L{"-g", "232.1.1.1", "--source=0.0.0.0"} << ""
        << "halvorn: invalid source '0.0.0.0' for --source (unicast IPv4 address)";
    QTest::newRow("source, broadcast")
        << L{"-g", "232.1.1.1", "--source=255.255.255.255"} << ""
        << "halvorn: invalid source '255.255.255.255' for --source (unicast IPv4 address)";
    QTest::newRow("source, not an address")
        << L{"-g", "232.1.1.1", "--source", "sender"} << ""
        << "halvorn: invalid source 'sender' for --source (unicast IPv4 address)";
    QTest::newRow("interface unknown") << L{"-i", "eth9"} << ""
                                       << "halvorn: unknown interface 'eth9' for -i";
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
    QTest::newRow("duration rounding to zero")
        << L{"-d", "0.0004"} << ""
        << "halvorn: invalid duration '0.0004' for -d (seconds, 0.001 to 1000000000)";
    QTest::newRow("duration too long")
        << L{"-d", "1000000000.001"} << ""
        << "halvorn: invalid duration '1000000000.001' for -d (seconds, 0.001 to 1000000000)";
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
    QTest::newRow("duration, exponent")
        << L{"--duration", "1e3"} << ""
        << "halvorn: invalid duration '1e3' for --duration (seconds, 0.001 to 1000000000)";
    QTest::newRow("duration, two points")
        << L{"--duration", "1.2.3"} << ""
        << "halvorn: invalid duration '1.2.3' for --duration (seconds, 0.001 to 1000000000)";
    QTest::newRow("duration, point alone")
        << L{"--duration", "."} << ""
        << "halvorn: invalid duration '.' for --duration (seconds, 0.001 to 1000000000)";
    QTest::newRow("unknown long option") << L{"--foo"} << ""
                                         << "halvorn: unknown option '--foo'";
    QTest::newRow("unknown long option with a value") << L{"--foo=bar"} << ""
                                                      << "halvorn: unknown option '--foo'";
    // Abbreviations would change meaning as options are added, so only whole names count.
    QTest::newRow("abbreviated long option") << L{"--dur", "5"} << ""
                                             << "halvorn: unknown option '--dur'";
    QTest::newRow("long option with one dash") << L{"-port", "5000"} << ""
                                               << "halvorn: invalid port 'ort' for -p (0-65535)";
    QTest::newRow("unknown short option") << L{"-x"} << ""
                                          << "halvorn: unknown option '-x'";
    QTest::newRow("unknown short option in a bundle") << L{"-uz"} << ""
                                                      << "halvorn: unknown option '-z'";
    QTest::newRow("flag given a value") << L{"--start=yes"} << ""
                                        << "halvorn: option '--start' takes no value";
    QTest::newRow("positional argument") << L{"-u", "rec.ts"} << ""
                                         << "halvorn: unexpected argument 'rec.ts'";
    QTest::newRow("lone dash") << L{"-"} << ""
                               << "halvorn: unexpected argument '-'";
    QTest::newRow("option after --") << L{"--", "--help"} << ""
                                     << "halvorn: unexpected argument '--help'";
    QTest::newRow("first fault is the one reported")
        << L{"--port", "x", "--bogus"} << ""
        << "halvorn: invalid port 'x' for --port (0-65535)";
    QTest::newRow("value fault before --help") << L{"-p", "x", "--help"} << ""
                                               << "halvorn: invalid port 'x' for -p (0-65535)";
}

void CommandLineTest::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, settings);
    QFETCH(QString, error);

    const ParsedCommandLine parsed = ParseCommandLine(ToVector(arguments), FakeResolver);
    QCOMPARE(QString::fromStdString(parsed.error), error);
    QCOMPARE(Describe(parsed.options), settings);
}

void CommandLineTest::realInterface()
{
    const ParsedCommandLine parsed = ParseCommandLine({"--interface", "lo"}, InterfaceIndex);
    QCOMPARE(QString::fromStdString(parsed.error), QString());
    QCOMPARE(parsed.options.interfaceText, std::string("lo"));
    QVERIFY(parsed.options.interfaceIndex != 0);
    // The same interface, found by the address it holds instead of its name.
    QCOMPARE(InterfaceIndex("127.0.0.1"), std::optional<unsigned>(parsed.options.interfaceIndex));

    const ParsedCommandLine unknown =
        ParseCommandLine({"--interface", "no-such-if0"}, InterfaceIndex);
    QCOMPARE(QString::fromStdString(unknown.error),
             QStringLiteral("halvorn: unknown interface 'no-such-if0' for --interface"));
}

void CommandLineTest::interfaceIndex_data()
{
    QTest::addColumn<QString>("nameOrAddress");
    QTest::newRow("no such name") << "no-such-if0";
    QTest::newRow("empty") << "";
    QTest::newRow("name longer than any interface's") << "lo-but-far-too-long-for-a-name";
    // 192.0.2.0/24 is for documentation: no interface here holds it.
    QTest::newRow("address nobody holds") << "192.0.2.254";
    QTest::newRow("loopback's other addresses are not held") << "127.0.0.2";
}

void CommandLineTest::interfaceIndex()
{
    QFETCH(QString, nameOrAddress);
    QCOMPARE(InterfaceIndex(nameOrAddress.toStdString()), std::optional<unsigned>());
}

void CommandLineTest::helpNamesOnlyOptionsThatExist()
{
    const QString help = QString::fromStdString(HelpText("halvorn"));
    static const QRegularExpression longOption(QStringLiteral("--([a-z]+(?:-[a-z]+)*)(=[A-Z]+)?"));
    std::set<QString> named;
    for (const QRegularExpressionMatch &match : longOption.globalMatch(help))
        named.insert(match.captured(1));
    QVERIFY(named.size() >= 12);
    for (const QString &name : named) {
        // Every option the help names is one the parser takes (given a value where it needs one).
        const std::string option = "--" + name.toStdString();
        const ParsedCommandLine bare = ParseCommandLine({option}, FakeResolver);
        const ParsedCommandLine valued = ParseCommandLine({option + "=0"}, FakeResolver);
        const std::string unknown = "halvorn: unknown option '" + option + "'";
        QVERIFY2(bare.error != unknown && valued.error != unknown, qPrintable(name));
    }
}

void CommandLineTest::helpLayout()
{
    const std::string help = HelpText("halvorn");
    QVERIFY(help.starts_with("Usage: halvorn [OPTION]...\n"));
    QVERIFY(help.ends_with("\n"));
    // A terminal of 80 columns shows every line whole.
    const QStringList lines = QString::fromStdString(help).split('\n');
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 79, qPrintable(line));
    // Each status the program can end with is listed, with its number (a whole-line match).
    for (int status :
         {ExitComplete, ExitNoData, ExitUsage, ExitIncomplete, ExitSocketFault, ExitFileFault})
        QVERIFY2(lines.contains(QRegularExpression(QStringLiteral("  %1  \\S.*").arg(status))),
                 qPrintable(QString::number(status)));
    // The name the program was started by is the one its usage and examples show.
    QVERIFY(HelpText("/opt/x/halvorn-test").starts_with("Usage: /opt/x/halvorn-test [OPTION]"));
}

void CommandLineTest::version()
{
    const QString text = QString::fromStdString(VersionText());
    QVERIFY2(QRegularExpression(QStringLiteral("^halvorn \\d+\\.\\d+\\.\\d+\\n$"))
                 .match(text)
                 .hasMatch(),
             qPrintable(text));
}

QTEST_APPLESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
