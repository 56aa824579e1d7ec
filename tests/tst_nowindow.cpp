// The real program asked for its window where it cannot show one: with no display it says so in
// one line and ends with its own status (never Qt's abort); a build without the window refuses
// the request as a usage error. Also which environments count as having a display.

#include "app/commandline.h"
#include "app/exitstatus.h"
#ifdef HALVORN_GUI
#include "app/display.h"
#endif

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

using namespace halvorn;

namespace {

// A run that cannot start or finish keeps these defaults. CrashExit differs from the NormalExit
// the tests expect, so it cannot pass for a real result.
struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString standardOutput, standardError;
};

// The program with these arguments, its display variables replaced by the given ones.
Run RunProgram(const QStringList &arguments, const QStringList &display)
{
    // The rest of the environment is kept so that the program still finds its libraries. The three
    // variables go first, or a developer's own desktop session would lend the program a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    // Each setting is split at its first '=' only: "DISPLAY=:4242" gives the name DISPLAY and the
    // value ":4242", and a further '=' would stay in the value.
    for (const QString &setting : display)
        environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(HALVORN_PROGRAM), arguments);
    Run run;
    // A program that opened a window would stay in its event loop, so the wait is bounded at 30
    // seconds. After the kill, the second wait lets the child end before its QProcess is
    // destroyed.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // The exit code has a meaning only together with NormalExit, so both are handed back.
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    run.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

#ifdef HALVORN_GUI
// A display number no X server here listens on.
QString UnusedXDisplay()
{
    // Counts up from 4242 until no socket file has that number. If X4242 exists and X4243 does
    // not, the result is ":4243".
    int number = 4242;
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
        ++number;
    return QStringLiteral(":%1").arg(number);
}

// A Unix socket listening where a Wayland compositor's would.
class FakeCompositor
{
public:
    // Nothing ever accepts a connection here. A client's connect still succeeds, because the
    // kernel queues it on the listening socket, and that is enough to look reachable.
    explicit FakeCompositor(const QString &path) : fd(socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), name.size() + 1);
        // The order matters: bind creates the socket file, and listen makes it connectable. A
        // failure at any step leaves the flag false and skips the steps after it.
        listening = fd != -1 &&
                    bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                    listen(fd, 4) == 0;
    }
    ~FakeCompositor()
    {
        if (fd != -1)
            close(fd);
    }
    // Tells the test whether the setup worked, since a constructor has no result to return.
    bool listening = false;

private:
    // Owned by this object and closed in its destructor; -1 if the socket could not be created.
    int fd;
};
#endif

} // namespace

// HALVORN_GUI picks which tests exist beside the help test. Qt Test pairs them by name: each row
// of a function ending in _data is one run of the function without that ending. missingDisplay
// calls the check directly, while the others start the program itself.
class NoWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void helpOfThisBuild();
#ifdef HALVORN_GUI
    void missingDisplay_data();
    void missingDisplay();
    void programWithoutDisplay_data();
    void programWithoutDisplay();
#else
    void windowlessBuild_data();
    void windowlessBuild();
#endif
};

// The program's --help is the one of its build: the server build's offers neither the window nor
// --start.
void NoWindowTest::helpOfThisBuild()
{
#ifdef HALVORN_GUI
    const HelpFor build = HelpFor::WindowBuild;
#else
    const HelpFor build = HelpFor::ServerBuild;
#endif
    // Run with no display on purpose: asking for help must work on a machine that could not show
    // the window.
    const Run help = RunProgram({QStringLiteral("--help")}, QStringList());
    QCOMPARE(help.exitStatus, QProcess::NormalExit);
    QCOMPARE(help.exitCode, int(ExitComplete));
    // The expected text comes from HelpText itself, so rewording the help does not break this
    // test, but printing the other build's help does.
    QCOMPARE(help.standardOutput, QString::fromStdString(HelpText(ProgramName, build)));
    QCOMPARE(help.standardError, QString());
}

#ifdef HALVORN_GUI
void NoWindowTest::missingDisplay_data()
{
    // A platform value follows Qt's own syntax: names separated by ';', each with optional
    // settings after ':'.
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<bool>("compositorListens");
    QTest::addColumn<QString>("reason"); // empty: a display can be reached

    // Taken once, so that the rows and the messages they expect name the same display.
    const QString x = UnusedXDisplay();
    QTest::newRow("nothing set") << ""
                                 << ""
                                 << "" << false << "DISPLAY and WAYLAND_DISPLAY are not set";
    QTest::newRow("X server not there")
        << "" << x << "" << false << "the X display '" + x + "' refuses the connection";
    // A malformed name is reported with the same words as a server that is absent.
    QTest::newRow("X display that cannot be parsed")
        << ""
        << "no display"
        << "" << false << "the X display 'no display' refuses the connection";
    QTest::newRow("compositor not there")
        << ""
        << ""
        << "wayland-9" << false << "the Wayland display 'wayland-9' refuses the connection";
    QTest::newRow("compositor listening") << ""
                                          << ""
                                          << "wayland-9" << true << "";
    // One reachable display is enough, so the failing X display is not mentioned.
    QTest::newRow("compositor listening, X server not") << "" << x << "wayland-9" << true << "";
    // Naming a platform narrows the check to its own variable: the listening compositor does not
    // help xcb.
    QTest::newRow("X asked for, only Wayland set") << "xcb"
                                                   << ""
                                                   << "wayland-9" << true << "DISPLAY is not set";
    // The part after ':' must not keep xcb from being recognised.
    QTest::newRow("X with options asked for, X server not there")
        << "xcb:nomitshm" << x << "" << false << "the X display '" + x + "' refuses the connection";
    QTest::newRow("Wayland asked for, only X set")
        << "wayland" << x << "" << false << "WAYLAND_DISPLAY is not set";
    QTest::newRow("a choice of both, compositor listening")
        << "wayland;xcb" << x << "wayland-9" << true << "";
    // These need no display: Qt is left to it.
    QTest::newRow("offscreen") << "offscreen"
                               << ""
                               << "" << false << "";
    // One entry that needs no display settles the whole list, even though xcb before it has no
    // DISPLAY.
    QTest::newRow("frame buffer, after X") << "xcb;linuxfb"
                                           << ""
                                           << "" << false << "";
}

void NoWindowTest::missingDisplay()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(bool, compositorListens);
    QFETCH(QString, reason);

    // New and empty for each row, so a Wayland socket exists in it only if the row asks for one.
    // Declared before the compositor, it is destroyed after it and removes the socket file.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    std::optional<FakeCompositor> compositor;
    if (compositorListens) {
        // Built in place: a temporary copied in would close the shared descriptor on its
        // destruction.
        compositor.emplace(runtime.filePath(wayland));
        QVERIFY(compositor->listening);
    }
    const DisplayEnvironment environment{platform.toStdString(), display.toStdString(),
                                         wayland.toStdString(), runtime.path().toStdString()};
    // No value means a display can be reached; it becomes the empty string that such rows expect.
    const std::optional<std::string> missing = MissingDisplay(environment);
    QCOMPARE(QString::fromStdString(missing.value_or(std::string())), reason);
}

void NoWindowTest::programWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Holds NAME=value settings for RunProgram, not a bare display name as in the table above.
    QTest::addColumn<QStringList>("display");
    QTest::addColumn<QString>("reason");

    const QString x = UnusedXDisplay();
    QTest::newRow("nothing set") << QStringList() << QStringList()
                                 << "DISPLAY and WAYLAND_DISPLAY are not set";
    // A complete request to record at once must still stop at the missing display.
    QTest::newRow("options for the window, nothing set")
        << QStringList{"-g", "239.1.1.1", "-p", "5000", "--start"} << QStringList()
        << "DISPLAY and WAYLAND_DISPLAY are not set";
    QTest::newRow("X server not there") << QStringList() << QStringList{"DISPLAY=" + x}
                                        << "the X display '" + x + "' refuses the connection";
}

void NoWindowTest::programWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, display);
    QFETCH(QString, reason);

    const Run run = RunProgram(arguments, display);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, int(ExitNoDisplay));
    // Compared whole, so an extra line from Qt on standard error fails the test too.
    QCOMPARE(run.standardError, "halvorn: no display to open the window on (" + reason +
                                    "); --headless records without one\n");
    QCOMPARE(run.standardOutput, QString());
}
#else
void NoWindowTest::windowlessBuild_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("display");

    QTest::newRow("no options, no display") << QStringList() << QStringList();
    // The refusal must not depend on the environment: a set DISPLAY changes nothing in this build.
    QTest::newRow("options for the window, a display set")
        << QStringList{"-g", "239.1.1.1", "-p", "5000", "--start"}
        << QStringList{QStringLiteral("DISPLAY=:0")};
}

void NoWindowTest::windowlessBuild()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, display);

    const Run run = RunProgram(arguments, display);
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QCOMPARE(run.exitCode, int(ExitUsage));
    QCOMPARE(run.standardError,
             QStringLiteral("halvorn: this build has no window; record with --headless, or "
                            "send with --play\nTry 'halvorn --help' for more information.\n"));
    QCOMPARE(run.standardOutput, QString());

    // Its help and version still work.
    const Run help = RunProgram({QStringLiteral("--help")}, display);
    QCOMPARE(help.exitCode, int(ExitComplete));
    // The first line is enough here, as helpOfThisBuild compares the full text.
    QVERIFY(help.standardOutput.startsWith(QStringLiteral("Usage: halvorn [OPTION]...\n")));
}
#endif

// Creates a QCoreApplication rather than a QGuiApplication, so the test itself runs without a
// display.
QTEST_GUILESS_MAIN(NoWindowTest)
#include "tst_nowindow.moc"
