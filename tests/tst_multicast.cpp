// Multicast captures, inside a private network namespace that this test creates, where a route
// sends every group to the loopback interface: nothing leaves the machine.

#include "app/commandline.h"
#include "formfixture.h"
#include "net/ipaddress.h"
#include "net/netinterface.h"
#include "ui/startoptions.h"

#include <QElapsedTimer>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

using namespace halvorn;

namespace {

constexpr const char *Group = "239.77.0.1";
constexpr const char *OtherGroup = "239.77.0.2";

// Moves this process (it has one thread yet) into a new network namespace with multicast routed
// to loopback. Returns why that is impossible, or an empty text.
QString EnterPrivateNetwork()
{
    if (geteuid() != 0)
        return QStringLiteral("creating a private network namespace needs root");
    if (unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(qt_error_string(errno));
    if (std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0)
        return QStringLiteral("could not route multicast to loopback with ip(8)");
    // IPv6 multicast is not delivered over loopback: a veth pair, m1 standing in for a sender on
    // m0's link, with the IPv6 groups routed to m0 (in the table looked up first).
    if (std::system("set -e\n"
                    "echo 0 > /proc/sys/net/ipv6/conf/all/disable_ipv6\n"
                    "echo 0 > /proc/sys/net/ipv6/conf/default/disable_ipv6\n"
                    "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad\n"
                    "ip link add m0 type veth peer name m1\n"
                    "ip addr add 2001:db8:e::1/64 dev m0 nodad\n"
                    "ip addr add 2001:db8:e::2/64 dev m1 nodad\n"
                    "ip link set m0 up\n"
                    "ip link set m1 up\n"
                    "ip -6 route add ff3e::/16 dev m0 table local\n") != 0)
        return QStringLiteral("could not build the IPv6 veth pair with ip(8)");
    return QString();
}

// Sends each payload to the IPv6 group from m1's address out through m1, not looped back: only
// m0 may deliver it here.
int SendToIpv6Group(const QString &group, std::uint16_t port, const QList<QByteArray> &payloads)
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const SocketAddress from = MakeSocketAddress(*AddressFromText("2001:db8:e::2"), 0);
    const SocketAddress to =
        MakeSocketAddress(*AddressFromText(group.section('%', 0, 0).toStdString()), port);
    const int out = static_cast<int>(if_nametoindex("m1"));
    const int noLoop = 0;
    int sent = 0;
    if (fd >= 0 && bind(fd, from.get(), from.length) == 0 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &out, sizeof out) == 0 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &noLoop, sizeof noLoop) == 0) {
        for (const QByteArray &payload : payloads)
            sent += sendto(fd, payload.constData(), std::size_t(payload.size()), 0, to.get(),
                           to.length) == payload.size();
    }
    if (fd >= 0)
        close(fd);
    return sent;
}

QString SkipReason;

// A second, independent capture in a child process: it binds the same group and port through the
// same socket functions, receives one datagram and writes it to the pipe.
pid_t StartSecondCapture(std::uint16_t port, int readyPipe[2], int resultPipe[2])
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    ReceiverSettings settings;
    settings.multicast = true;
    settings.port = port;
    settings.addressText = Group;
    const ShowMessage toStderr = [](const std::string &text) {
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    UdpReceiver receiver;
    const bool bound = receiver.open(settings, FaultTextOnly(toStderr));
    const char ready = bound ? 'y' : 'n';
    (void)write(readyPipe[1], &ready, 1);
    char buffer[MaxDatagramSize];
    ssize_t length = -1;
    for (int tries = 0; bound && length < 0 && tries < 50; ++tries) // 200 ms each: 10 s at most
        length = recv(receiver.descriptor(), buffer, sizeof buffer, 0);
    if (length > 0)
        (void)write(resultPipe[1], buffer, static_cast<size_t>(length));
    receiver.close();
    _exit(0);
}

} // namespace

class MulticastTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!SkipReason.isEmpty())
            QSKIP(qPrintable(SkipReason));
    }
    void init()
    {
        fixture.setUp();
        fixture.form->CheckBox4Multicast->setChecked(true);
        fixture.form->Edit4Address->setText(QString::fromLatin1(Group));
    }
    void cleanup() { fixture.form.reset(); }

    void recordsOnlyItsGroup();
    void twoCapturesOnOneGroupBothRecord();
    void addressNotOnThisMachineFailsAtBind();
    void recordsAnIpv6GroupTypedIntoTheField_data();
    void recordsAnIpv6GroupTypedIntoTheField();
    void neitherFamilyFailsAtBind_data();
    void neitherFamilyFailsAtBind();
    void startedFromCommandLineEndsByItself();

private:
    FormFixture fixture;
};

void MulticastTest::recordsOnlyItsGroup()
{
    const QByteArray mine = Payload(1316, 1);
    const QByteArray others = Payload(1316, 2);
    UiDriver driver;
    driver.then([] { return CaptureSocket() != -1; },
                [&] {
                    SendDatagrams(fixture.port, {others}, OtherGroup);
                    SendDatagrams(fixture.port, {mine}, Group);
                    SendDatagrams(fixture.port, {others}, OtherGroup);
                });
    fixture.clickStopWhenDrained(driver);
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), mine);
}

void MulticastTest::twoCapturesOnOneGroupBothRecord()
{
    int readyPipe[2];
    int resultPipe[2];
    QCOMPARE(pipe(readyPipe), 0);
    QCOMPARE(pipe(resultPipe), 0);
    fcntl(readyPipe[0], F_SETFL, O_NONBLOCK);
    const pid_t child = StartSecondCapture(fixture.port, readyPipe, resultPipe);
    QVERIFY(child > 0);
    close(readyPipe[1]);
    close(resultPipe[1]);

    const QByteArray payload = Payload(500, 9);
    char childReady = 0;
    UiDriver driver;
    driver.then([&] { return CaptureSocket() != -1 && read(readyPipe[0], &childReady, 1) == 1; },
                [&] { SendDatagrams(fixture.port, {payload}, Group); });
    fixture.clickStopWhenDrained(driver);
    fixture.runCapture(driver);

    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QByteArray childGot(2000, '\0');
    const ssize_t length = read(resultPipe[0], childGot.data(), childGot.size());
    close(readyPipe[0]);
    close(resultPipe[0]);

    QVERIFY(!driver.timedOut);
    QCOMPARE(childReady, 'y');
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), payload);
    QCOMPARE(childGot.left(length < 0 ? 0 : length), payload);
}

void MulticastTest::addressNotOnThisMachineFailsAtBind()
{
    // Not rejected as text: the bind to an address this machine does not have is what fails.
    // (Nothing is sent anywhere; the socket only tries to bind the address.)
    fixture.form->Edit4Address->setText(QStringLiteral("192.0.2.1"));
    UiDriver driver;
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), (QStringList{"socket bind fault (winxp sp2 has bug for multicast)",
                                          "No data is received"}));
    QVERIFY(!QFile::exists(fixture.dumpPath));
}

void MulticastTest::recordsAnIpv6GroupTypedIntoTheField_data()
{
    QTest::addColumn<QString>("group");
    QTest::newRow("global, routed") << "ff3e::8000:1";
    QTest::newRow("link-local, its zone naming the link") << "ff02::1234%m0";
}

void MulticastTest::recordsAnIpv6GroupTypedIntoTheField()
{
    QFETCH(QString, group);
    fixture.form->Edit4Address->setText(group);
    const QList<QByteArray> payloads = Payloads(QList<int>(30, 1316));
    UiDriver driver;
    driver.then([] { return CaptureSocket() != -1; },
                [&] { QCOMPARE(SendToIpv6Group(group, fixture.port, payloads), 30); });
    fixture.clickStopWhenDrained(driver);
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(ReadFile(fixture.dumpPath), Joined(payloads));
}

void MulticastTest::neitherFamilyFailsAtBind_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("IPv6 with a digit too many") << "ff3e::8000:12345";
    QTest::newRow("IPv6 zone naming no interface") << "ff02::1%nosuch0";
    QTest::newRow("IPv6 in brackets") << "[ff3e::8000:1]";
    QTest::newRow("a name") << "group.example";
}

// Text that is no group of either family keeps the window's message for a failed bind.
void MulticastTest::neitherFamilyFailsAtBind()
{
    QFETCH(QString, text);
    fixture.form->Edit4Address->setText(text);
    UiDriver driver;
    fixture.runCapture(driver);

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.texts(), (QStringList{"socket bind fault (winxp sp2 has bug for multicast)",
                                          "No data is received"}));
    QVERIFY(!QFile::exists(fixture.dumpPath));
}

void MulticastTest::startedFromCommandLineEndsByItself()
{
    // The window's own settings differ from the command line's in every field it sets.
    fixture.form->CheckBox4Multicast->setChecked(false);
    fixture.form->Edit4Address->setText(QString::fromLatin1(OtherGroup));
    const std::uint16_t port = FreeUdpPort();
    QVERIFY(port != fixture.port);
    const QString path = fixture.dir->filePath(QStringLiteral("started.ts"));
    const ParsedCommandLine parsed =
        ParseCommandLine({"--group", Group, "--port", std::to_string(port), "--file",
                          path.toStdString(), "--start", "--duration", "1.5"},
                         InterfaceIndex);
    QCOMPARE(QString::fromStdString(parsed.error), QString());
    QVERIFY(parsed.options.start);
    ApplyStartOptions(*fixture.form, parsed.options);

    const QList<QByteArray> mine = Payloads(QList<int>(20, 1316));
    const QByteArray others = Payload(1316, 99);
    UiDriver driver;
    TForm4Control *window = fixture.form.get();
    // No Stop click anywhere: only the time-out stops a capture that does not end by itself.
    driver.onTimeout = [window] { window->Btn4Dump->setText(QStringLiteral("Dump")); };
    driver.then([] { return CaptureSocket() != -1; },
                [&] {
                    SendDatagrams(port, {others}, OtherGroup);
                    SendDatagrams(port, mine, Group);
                    SendDatagrams(port, {others}, OtherGroup);
                });
    QElapsedTimer sinceStart;
    sinceStart.start();
    StartCaptureWhenShown(*fixture.form);
    QVERIFY(QTest::qWaitFor([&] { return !driver.texts().isEmpty() && !window->captureActive(); },
                            20000));

    QVERIFY(!driver.timedOut);
    QCOMPARE(driver.pendingSteps(), 0);
    QVERIFY(sinceStart.elapsed() >= 1500);
    QCOMPARE(driver.texts(), QStringList{"Dump is finished"});
    QCOMPARE(window->Btn4Dump->text(), QStringLiteral("Dump"));
    QCOMPARE(ReadFile(path), Joined(mine));
    // The file the window had before the options is left alone.
    QVERIFY(!QFile::exists(fixture.dumpPath));
}

int main(int argc, char *argv[])
{
    // Before any thread exists: a namespace change applies to the calling thread only.
    SkipReason = EnterPrivateNetwork();
    QApplication application(argc, argv);
    MulticastTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_multicast.moc"
