// Watching a recording from afar: the metrics a real Prometheus server scrapes from the real
// program, its JSON log read by Python's json, and the Media Delivery Index of streams sent with
// known pacing and losses. Everything on 127.0.0.1.

#include "app/exitstatus.h"
#include "app/exposition.h"
#include "capture/telemetry.h"
#include "net/listenaddress.h"
#include "net/udpreceiver.h"
#include "processtools.h"
#include "record/datagramwriter.h"
#include "streamgen.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>

using namespace halvorn;

namespace {

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreeTcpPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = LoopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    socklen_t length = sizeof any;
    getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length);
    close(fd);
    return ntohs(any.sin_port);
}

// A socket that holds a TCP port on 127.0.0.1, listening.
class TcpPortHolder
{
public:
    explicit TcpPortHolder(std::uint16_t port) : fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address = LoopbackAddress(port);
        listening = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                    listen(fd, 1) == 0;
    }
    ~TcpPortHolder() { close(fd); }
    bool listening = false;

private:
    int fd;
};

struct HttpReply
{
    int status = 0;
    QByteArray headers;
    QByteArray body;
};

// One HTTP/1.0 request to the address; status 0 when no reply came within five seconds.
HttpReply HttpRequest(const ListenAddress &where, const QByteArray &method,
                      const QByteArray &target)
{
    HttpReply reply;
    const int fd = socket(where.address.family(), SOCK_STREAM, 0);
    const timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const SocketAddress address = MakeSocketAddress(where.address, where.port);
    if (::connect(fd, address.get(), address.length) != 0) {
        close(fd);
        return reply;
    }
    const QByteArray request = method + " " + target +
                               " HTTP/1.0\r\nHost: " + QByteArray::fromStdString(where.text()) +
                               "\r\n\r\n";
    if (send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) !=
        request.size()) {
        close(fd);
        return reply;
    }
    QByteArray whole;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        whole.append(buffer, got);
    }
    close(fd);
    const qsizetype end = whole.indexOf("\r\n\r\n");
    if (!whole.startsWith("HTTP/1.") || end < 0)
        return reply;
    reply.status = whole.mid(9, 3).toInt();
    reply.headers = whole.left(end);
    reply.body = whole.mid(end + 4);
    return reply;
}

HttpReply HttpRequest(std::uint16_t port, const QByteArray &method, const QByteArray &target)
{
    return HttpRequest(*ListenAddressFromText("127.0.0.1:" + std::to_string(port)), method, target);
}

QProcessEnvironment Environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    return environment;
}

// The real program, recording headless.
class Program : public RecordingProcess
{
public:
    explicit Program(const QStringList &arguments)
        : RecordingProcess(QStringLiteral(HALVORN_PROGRAM), arguments, Environment())
    {
    }
};

// A real Prometheus server on 127.0.0.1, scraping the program's /metrics every second, with its
// configuration and storage in a folder of its own.
class Prometheus
{
public:
    Prometheus(const QString &binary, std::uint16_t metricsPort) : port(FreeTcpPort())
    {
        WriteFile(folder.filePath(QStringLiteral("prometheus.yml")),
                  QStringLiteral("global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  scrape_timeout: 900ms\n"
                                 "scrape_configs:\n"
                                 "  - job_name: halvorn\n"
                                 "    static_configs:\n"
                                 "      - targets: ['127.0.0.1:%1']\n")
                      .arg(metricsPort)
                      .toUtf8());
        process.setProgram(binary);
        process.setArguments(
            {QStringLiteral("--config.file=") + folder.filePath(QStringLiteral("prometheus.yml")),
             QStringLiteral("--storage.tsdb.path=") + folder.filePath(QStringLiteral("data")),
             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port),
             QStringLiteral("--log.level=warn")});
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
    }
    ~Prometheus()
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    // Waits until it answers queries.
    bool ready()
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            if (HttpRequest(port, "GET", "/-/ready").status == 200)
                return true;
            if (process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(100);
        }
        return false;
    }

    // Waits (up to 30 s) until it has scraped the program once, so that every count's record
    // starts before anything is sent.
    void waitForFirstScrape()
    {
        QElapsedTimer waited;
        waited.start();
        while (query(QStringLiteral("up{job=\"halvorn\"}")) != std::optional<double>(1) &&
               waited.elapsed() < 30000)
            QThread::msleep(200);
    }

    // The result of an instant query: one value per series (nothing when there are none).
    std::optional<double> query(const QString &expression)
    {
        const QJsonArray result =
            data(QStringLiteral("/api/v1/query?query=") + QUrl::toPercentEncoding(expression))
                .value(QStringLiteral("result"))
                .toArray();
        if (result.isEmpty())
            return std::nullopt;
        return result[0].toObject()[QStringLiteral("value")].toArray()[1].toString().toDouble();
    }

    // The values of a range query's first series, a step of a second apart.
    QList<double> range(const QString &expression, double start, double end)
    {
        const QJsonArray result =
            data(QStringLiteral("/api/v1/query_range?query=") +
                 QString::fromLatin1(QUrl::toPercentEncoding(expression)) +
                 QStringLiteral("&start=") + QString::number(start, 'f', 3) +
                 QStringLiteral("&end=") + QString::number(end, 'f', 3) + QStringLiteral("&step=1"))
                .value(QStringLiteral("result"))
                .toArray();
        QList<double> values;
        if (!result.isEmpty())
            for (const QJsonValue &point : result[0].toObject()[QStringLiteral("values")].toArray())
                values.append(point.toArray()[1].toString().toDouble());
        return values;
    }

    QString output() { return QString::fromUtf8(process.readAll()); }

private:
    QJsonObject data(const QString &target)
    {
        const HttpReply reply = HttpRequest(port, "GET", target.toLatin1());
        return QJsonDocument::fromJson(reply.body)
            .object()
            .value(QStringLiteral("data"))
            .toObject();
    }

    QTemporaryDir folder;
    std::uint16_t port;
    QProcess process;
};

double UnixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sends datagrams of seven transport stream packets to the port, each at its time (absolute
// deadlines, so a late wake-up does not shift the rest). Bounded: count datagrams at most.
class PacedSender
{
public:
    PacedSender(std::uint16_t port, bool rtp)
        : port(port), rtp(rtp), fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        // Its wake-ups on time even on a busy machine, where the system lets it: the index
        // measures the pacing, and an evenly paced stream must arrive evenly.
        pthread_getschedparam(pthread_self(), &oldPolicy, &oldParameters);
        sched_param realtime{};
        realtime.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        clock_gettime(CLOCK_MONOTONIC, &start);
    }
    ~PacedSender()
    {
        pthread_setschedparam(pthread_self(), oldPolicy, &oldParameters);
        close(fd);
    }

    // Datagram number index is sent offsetNs after the start, unless skip.
    void send(int index, std::int64_t offsetNs, bool skip = false)
    {
        timespec due = start;
        due.tv_sec += static_cast<time_t>(offsetNs / 1'000'000'000);
        due.tv_nsec += static_cast<long>(offsetNs % 1'000'000'000);
        if (due.tv_nsec >= 1'000'000'000) {
            due.tv_sec += 1;
            due.tv_nsec -= 1'000'000'000;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        maxLateNs = std::max<std::int64_t>(maxLateNs, (now.tv_sec - due.tv_sec) * 1'000'000'000LL +
                                                          (now.tv_nsec - due.tv_nsec));
        const std::string ts = streamgen::TsRun(0x100, static_cast<unsigned>(index) * 7, 7);
        const std::string datagram =
            rtp ? streamgen::RtpDatagram({static_cast<std::uint16_t>(index)}, ts) : ts;
        if (skip)
            return;
        const sockaddr_in to = LoopbackAddress(port);
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof to) == static_cast<ssize_t>(datagram.size()))
            sent += static_cast<qsizetype>(datagram.size());
    }

    qsizetype sent = 0;
    // How late the latest datagram was sent.
    std::int64_t maxLateNs = 0;

private:
    std::uint16_t port;
    bool rtp;
    int fd;
    timespec start;
    int oldPolicy = SCHED_OTHER;
    sched_param oldParameters{};
};

// One datagram a millisecond: 1316 bytes, about 10.5 Mbit/s.
constexpr std::int64_t SpacingNs = 1'000'000;

// The size of the one file in the folder, which is then removed (QDir cannot name a file whose
// name is not UTF-8); -1 when there is not exactly one.
qint64 TakeOnlyFile(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    DIR *directory = opendir(path.constData());
    if (directory == nullptr)
        return -1;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(directory))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(path.toStdString() + "/" + entry->d_name);
    closedir(directory);
    qint64 size = -1;
    struct stat info;
    if (names.size() == 1 && stat(names[0].c_str(), &info) == 0)
        size = info.st_size;
    for (const std::string &name : names)
        unlink(name.c_str());
    return size;
}

// The JSON log's lines, each parsed.
QList<QJsonObject> JsonLines(const QString &log)
{
    QList<QJsonObject> lines;
    for (const QString &line : log.split(u'\n', Qt::SkipEmptyParts))
        lines.append(QJsonDocument::fromJson(line.toUtf8()).object());
    return lines;
}

// The value of a metric without labels besides the stream's in the exposition text; -1 if absent.
double MetricValue(const QByteArray &exposition, const QByteArray &name)
{
    for (const QByteArray &line : exposition.split('\n'))
        if (line.startsWith(name + "{") || line.startsWith(name + " "))
            return line.mid(line.lastIndexOf(' ') + 1).toDouble();
    return -1;
}

// The numbered files of a recording in the folder.
int FileCount(const QString &folder)
{
    return static_cast<int>(QDir(folder).entryList(QDir::Files).size());
}

} // namespace

class MonitoringTest : public QObject
{
    Q_OBJECT

private slots:
    // Before any process is started: ThreadSanitizer ends a test process that starts a thread
    // once it has started processes ("starting new threads after multi-threaded fork").
    void pathMissingNeverGoesBack();
    void listenAddress_data();
    void listenAddress();
    void exposition();
    void endpoint_data();
    void endpoint();
    void endpointCannotListen();
    void refusedRunEndsItsJsonLog_data();
    void refusedRunEndsItsJsonLog();
    void windowServesMetrics();
    void scrapedByPrometheus();
    void mergedPathsScrapedByPrometheus_data();
    void mergedPathsScrapedByPrometheus();
    void findingsAndFilesInJsonAndMetrics();
    void eachFindingAsJson_data();
    void eachFindingAsJson();
    void mediaDeliveryIndex_data();
    void mediaDeliveryIndex();
};

void MonitoringTest::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("read");

    QTest::newRow("IPv4") << "127.0.0.1:9750"
                          << "127.0.0.1:9750";
    QTest::newRow("any IPv4") << "0.0.0.0:80"
                              << "0.0.0.0:80";
    QTest::newRow("IPv6") << "[::1]:9750"
                          << "[::1]:9750";
    QTest::newRow("IPv6, long form") << "[0:0::0:1]:65535"
                                     << "[::1]:65535";
    QTest::newRow("IPv6 with a zone") << "[fe80::1%lo]:9750"
                                      << "";
    QTest::newRow("IPv6 without brackets") << "::1:9750"
                                           << "";
    QTest::newRow("host name") << "localhost:9750"
                               << "";
    QTest::newRow("short IPv4") << "127.1:9750"
                                << "";
    QTest::newRow("no port") << "127.0.0.1"
                             << "";
    QTest::newRow("empty port") << "127.0.0.1:"
                                << "";
    QTest::newRow("port 0") << "127.0.0.1:0"
                            << "";
    QTest::newRow("port too large") << "127.0.0.1:65536"
                                    << "";
    QTest::newRow("signed port") << "127.0.0.1:+80"
                                 << "";
    QTest::newRow("a list") << "127.0.0.1:80,127.0.0.2:80"
                            << "";
}

void MonitoringTest::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, read);
    const std::optional<ListenAddress> address = ListenAddressFromText(text.toStdString());
    QCOMPARE(address ? QString::fromStdString(address->text()) : QString(), read);
}

void MonitoringTest::exposition()
{
    TelemetrySample sample;
    sample.capture.datagrams = 12;
    sample.capture.bytes = 15792;
    sample.capture.queueOverflows = 3;
    sample.stream.continuityErrors = 1;
    sample.bufferSize = 1 << 20;
    // Label values that need escaping, should a stream ever be named by one.
    const MetricLabels labels = {{"group", "a\"b\\c\nd"}, {"port", "5000"}};
    const std::string text = ExpositionText(sample, labels);
    QVERIFY2(text.find("halvorn_lost_datagrams_total{group=\"a\\\"b\\\\c\\nd\",port=\"5000\","
                       "cause=\"receive_queue\"} 3\n") != std::string::npos,
             text.c_str());
    QVERIFY(text.find("halvorn_received_bytes_total{group=\"a\\\"b\\\\c\\nd\",port=\"5000\"} "
                      "15792\n") != std::string::npos);
    // Gauges without a value yet are left out rather than shown as 0 (1970, or a perfect stream).
    QVERIFY(text.find("halvorn_last_datagram_timestamp_seconds") == std::string::npos);
    QVERIFY(text.find("halvorn_mdi_delay_factor_seconds") == std::string::npos);

    sample.capture.lastReceivedNs = 1'700'000'000'123'456'789;
    sample.mdi.intervals = 3;
    sample.mdi.tsPackets = 7000;
    sample.mdi.delayFactorNs = 48'000'000;
    sample.mdi.lostPackets = 7;
    const std::string later = ExpositionText(sample, StreamLabels(true, "239.1.1.1", 5000, ""));
    QVERIFY(later.find("halvorn_mdi_delay_factor_seconds{group=\"239.1.1.1\",port=\"5000\"} "
                       "0.048\n") != std::string::npos);
    QVERIFY(later.find("halvorn_mdi_media_loss_rate{group=\"239.1.1.1\",port=\"5000\"} 7\n") !=
            std::string::npos);
    QVERIFY(later.find("halvorn_last_datagram_timestamp_seconds{group=\"239.1.1.1\","
                       "port=\"5000\"} 1700000000.1234567") != std::string::npos);
    // Every family by the name and type dashboards are shared with.
    const std::pair<const char *, const char *> families[] = {
        {"halvorn_received_datagrams_total", "counter"},
        {"halvorn_received_bytes_total", "counter"},
        {"halvorn_recorded_bytes_total", "counter"},
        {"halvorn_lost_datagrams_total", "counter"},
        {"halvorn_stream_missing_datagrams_total", "counter"},
        {"halvorn_stream_continuity_errors_total", "counter"},
        {"halvorn_stream_sync_errors_total", "counter"},
        {"halvorn_senders", "gauge"},
        {"halvorn_last_datagram_timestamp_seconds", "gauge"},
        {"halvorn_buffer_used_bytes", "gauge"},
        {"halvorn_buffer_size_bytes", "gauge"},
        {"halvorn_files_closed_total", "counter"},
        {"halvorn_files_removed_total", "counter"},
        {"halvorn_mdi_delay_factor_seconds", "gauge"},
        {"halvorn_mdi_media_loss_rate", "gauge"},
        {"halvorn_interarrival_max_seconds", "gauge"}};
    for (const auto &[name, type] : families) {
        const std::string line = std::string("# TYPE ") + name + " " + type + "\n";
        QVERIFY2(later.find(line) != std::string::npos, line.c_str());
    }

    // Only a merged recording has series of its paths, each labelled with its number.
    for (const std::string &single : {text, later})
        QVERIFY(single.find("path") == std::string::npos);
    sample.paths.resize(2);
    sample.paths[0].received.datagrams = 296;
    sample.paths[0].received.queueOverflows = 2;
    sample.paths[0].merge.lost = 4;
    sample.paths[0].merge.written = 290;
    sample.paths[1].received.lastReceivedNs = 1'700'000'000'500'000'000;
    sample.paths[1].merge.late = 3;
    sample.paths[1].merge.written = 7;
    sample.pathNames = {"239.1.1.1:5000 on eth1", "239.1.1.2:5002 on \"b\""};
    sample.mergedMissing = 1;
    const std::string paths = ExpositionText(sample, StreamLabels(true, "239.1.1.1", 5000, ""));
    const std::string stream = "group=\"239.1.1.1\",port=\"5000\",";
    for (const std::string &line :
         {"halvorn_path_info{" + stream + "path=\"2\",path_name=\"239.1.1.2:5002 on \\\"b\\\"\"} 1",
          "halvorn_path_received_datagrams_total{" + stream + "path=\"1\"} 296",
          "halvorn_path_received_datagrams_total{" + stream + "path=\"2\"} 0",
          "halvorn_path_lost_datagrams_total{" + stream + "path=\"1\",cause=\"receive_queue\"} 2",
          "halvorn_path_lost_datagrams_total{" + stream + "path=\"2\",cause=\"oversize\"} 0",
          "halvorn_path_missing_datagrams_total{" + stream + "path=\"1\"} 4",
          "halvorn_path_late_datagrams_total{" + stream + "path=\"2\"} 3",
          "halvorn_path_written_datagrams_total{" + stream + "path=\"1\"} 290",
          "halvorn_path_written_datagrams_total{" + stream + "path=\"2\"} 7",
          "halvorn_path_last_datagram_timestamp_seconds{" + stream + "path=\"2\"} 1700000000.5",
          std::string(
              "halvorn_merged_missing_datagrams_total{group=\"239.1.1.1\",port=\"5000\"} 1")})
        QVERIFY2(paths.find(line + "\n") != std::string::npos, line.c_str());
    // The path without a datagram yet has no time; the recording's own series stay as they were.
    QVERIFY(paths.find("halvorn_path_last_datagram_timestamp_seconds{" + stream + "path=\"1\"}") ==
            std::string::npos);
    QVERIFY(
        paths.find("halvorn_received_datagrams_total{group=\"239.1.1.1\",port=\"5000\"} 12\n") !=
        std::string::npos);

    // Prometheus's own checker reads them all.
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool (Debian package prometheus) is not installed");
    for (const std::string &exposed : {text, later, paths}) {
        QProcess check;
        check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        check.write(QByteArray::fromStdString(exposed));
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, check.readAll().constData());
    }
}

void MonitoringTest::endpoint_data()
{
    QTest::addColumn<QString>("loopback");
    // Another address of this machine, where nothing must answer.
    QTest::addColumn<QString>("elsewhere");
    QTest::newRow("IPv4") << "127.0.0.1"
                          << "127.0.0.2";
    QTest::newRow("IPv6") << "[::1]"
                          << "127.0.0.1";
}

void MonitoringTest::endpoint()
{
    QFETCH(QString, loopback);
    QFETCH(QString, elsewhere);
    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    const std::uint16_t listening = FreeTcpPort();
    const QString metricsAddress = loopback + QStringLiteral(":%1").arg(listening);
    const ListenAddress metricsPort = *ListenAddressFromText(metricsAddress.toStdString());
    Program program({"--headless", "--unicast", "--port", QString::number(port), "--file",
                     folder.filePath(QStringLiteral("a.ts")), "--metrics", metricsAddress});
    QVERIFY(program.start());
    QVERIFY(program.waitUntilBound(port));

    const HttpReply metrics = HttpRequest(metricsPort, "GET", "/metrics");
    QCOMPARE(metrics.status, 200);
    QVERIFY2(metrics.headers.contains("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
             metrics.headers.constData());
    QVERIFY(metrics.body.contains(
        QStringLiteral("halvorn_received_bytes_total{port=\"%1\"} 0\n").arg(port).toUtf8()));
    // One path: no series of paths.
    QVERIFY(!metrics.body.contains("path"));
    const HttpReply head = HttpRequest(metricsPort, "HEAD", "/metrics");
    QCOMPARE(head.status, 200);
    QVERIFY(head.body.isEmpty());
    // Nothing else is served.
    for (const char *target : {"/", "/metrics/", "/metricsx", "/index.html", "/../etc/passwd"})
        QCOMPARE(HttpRequest(metricsPort, "GET", target).status, 404);
    QCOMPARE(HttpRequest(metricsPort, "POST", "/metrics").status, 405);
    // Only the address given listens: the same port elsewhere answers nothing.
    const std::string other = elsewhere.toStdString() + ":" + std::to_string(listening);
    QCOMPARE(HttpRequest(*ListenAddressFromText(other), "GET", "/metrics").status, 0);

    program.signal(SIGTERM);
    QVERIFY(program.finish());
    QCOMPARE(program.exitCode(), 1); // no data
}

void MonitoringTest::endpointCannotListen()
{
    // A port in use, and an address that is not this machine's: a socket fault before the
    // stream's socket is ever bound, and no file is made.
    QTemporaryDir folder;
    const std::uint16_t metricsPort = FreeTcpPort();
    TcpPortHolder holder(metricsPort);
    QVERIFY(holder.listening);
    const std::uint16_t port = FreeUdpPort();
    const QString file = folder.filePath(QStringLiteral("a.ts"));
    for (const QString &address :
         {QStringLiteral("127.0.0.1:%1").arg(metricsPort), QStringLiteral("192.0.2.1:9750")}) {
        Program program({"--headless", "--unicast", "--port", QString::number(port), "--file", file,
                         "--metrics", address, "--duration", "5"});
        QVERIFY(program.start());
        QVERIFY(program.finish());
        QCOMPARE(program.exitCode(), 4);
        const QString errors = program.standardError();
        QVERIFY2(errors.contains(QStringLiteral("cannot serve metrics on ") + address + ": "),
                 qPrintable(errors));
        QVERIFY2(errors.contains(metricsPort == 0            ? ""
                                 : address.startsWith("127") ? "Address already in use"
                                                             : "Cannot assign requested address"),
                 qPrintable(errors));
        QVERIFY(!QFile::exists(file));
    }
}

void MonitoringTest::refusedRunEndsItsJsonLog_data()
{
    QTest::addColumn<QString>("refusal"); // what keeps the run from starting
    QTest::addColumn<int>("status");

    QTest::newRow("the file exists") << "file" << 5;
    QTest::newRow("the metrics port is in use") << "metrics" << 4;
}

// A run refused at the start still ends its JSON log with the end line and the status, which a
// reader waits for; the reason is the message line before it.
void MonitoringTest::refusedRunEndsItsJsonLog()
{
    QFETCH(QString, refusal);
    QFETCH(int, status);
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("a.ts"));
    const std::uint16_t metricsPort = FreeTcpPort();
    TcpPortHolder holder(metricsPort);
    QVERIFY(holder.listening);
    QStringList arguments = {
        "--headless", "--unicast", "--port",       QString::number(FreeUdpPort()),
        "--file",     file,        "--log-format", "json",
        "--duration", "5"};
    if (refusal == QLatin1String("file"))
        WriteFile(file, "an earlier recording");
    else
        arguments << QStringLiteral("--metrics") << QStringLiteral("127.0.0.1:%1").arg(metricsPort);
    Program program(arguments);
    QVERIFY(program.start());
    QVERIFY(program.finish());
    QCOMPARE(program.exitCode(), status);
    const QString log = program.standardError();
    const QList<QJsonObject> lines = JsonLines(log);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0].value(QStringLiteral("event")).toString(), QStringLiteral("message"));
    QVERIFY2(
        lines[0].value(QStringLiteral("text")).toString().startsWith(QStringLiteral("halvorn: ")),
        qPrintable(log));
    QCOMPARE(lines[1].value(QStringLiteral("event")).toString(), QStringLiteral("end"));
    QCOMPARE(lines[1].value(QStringLiteral("exit_status")).toInt(-1), status);
    QVERIFY(!lines[1].value(QStringLiteral("time")).toString().isEmpty());
}

void MonitoringTest::windowServesMetrics()
{
    // The window serves --metrics as a headless run does, and a port in use ends the program with
    // status 4 before its window opens.
    if (!HALVORN_GUI)
        QSKIP("a build without the window");
    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    const std::uint16_t metricsPort = FreeTcpPort();
    const QString path = folder.filePath(QStringLiteral("a.ts"));
    const QString metricsAddress = QStringLiteral("127.0.0.1:%1").arg(metricsPort);
    QProcessEnvironment offscreen = Environment();
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QStringList arguments = {"--unicast", "--port",  QString::number(port), "--file",
                                   path,        "--start", "--metrics",           metricsAddress};
    {
        TcpPortHolder holder(metricsPort);
        QVERIFY(holder.listening);
        RecordingProcess refused(QStringLiteral(HALVORN_PROGRAM), arguments, offscreen);
        QVERIFY(refused.start());
        QVERIFY(refused.finish());
        const QString errors = refused.standardError();
        QVERIFY2(refused.exitCode() == 4, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("cannot serve metrics on ") + metricsAddress +
                                 QStringLiteral(": Address already in use")),
                 qPrintable(errors));
        QVERIFY(!QFile::exists(path));
    }

    RecordingProcess window(QStringLiteral(HALVORN_PROGRAM), arguments, offscreen);
    QVERIFY(window.start());
    QVERIFY(window.waitUntilBound(port));
    QList<QByteArray> stream;
    for (int sequence = 0; sequence < 100; ++sequence)
        stream.append(QByteArray::fromStdString(
            streamgen::RtpTsDatagram(static_cast<std::uint16_t>(sequence))));
    QCOMPARE(SendTaken(port, stream), int(stream.size()));
    // Written once the writing thread wakes: a quarter of a second at most.
    const QByteArray series = QStringLiteral("{port=\"%1\"} ").arg(port).toUtf8();
    const QByteArray recorded =
        "halvorn_recorded_bytes_total" + series + QByteArray::number(Joined(stream).size()) + "\n";
    QElapsedTimer waited;
    waited.start();
    QByteArray metrics;
    do {
        QThread::msleep(100);
        metrics = HttpRequest(metricsPort, "GET", "/metrics").body;
    } while (!metrics.contains(recorded) && waited.elapsed() < 10000);
    QVERIFY2(metrics.contains(recorded), metrics.constData());
    QVERIFY(metrics.contains("halvorn_received_datagrams_total" + series + "100\n"));
    QCOMPARE(HttpRequest(metricsPort, "GET", "/").status, 404);

    window.signal(SIGTERM);
    QVERIFY(window.finish());
    QCOMPARE(window.exitCode(), 0);
    QCOMPARE(ReadFile(path), Joined(stream));
}

void MonitoringTest::scrapedByPrometheus()
{
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (prometheus.isEmpty() || python.isEmpty())
        QSKIP("prometheus and python3 are not installed");

    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    const std::uint16_t metricsPort = FreeTcpPort();
    // A name with a quote, a backslash, a tab, a control character and a byte that is not
    // UTF-8; the shell's printf makes it, since a QString cannot hold that byte.
    const QString name = QStringLiteral("a\"b\\\\c\\td\\001e\\377f.ts");
    RecordingProcess program(
        QStringLiteral("/bin/bash"),
        {QStringLiteral("-c"),
         QStringLiteral("cd \"$1\" && exec \"$2\" --headless --unicast --port \"$3\" "
                        "--metrics 127.0.0.1:\"$4\" --log-format json --file \"$(printf '%1')\"")
             .arg(name),
         QStringLiteral("run"), folder.path(), QStringLiteral(HALVORN_PROGRAM),
         QString::number(port), QString::number(metricsPort)},
        Environment());
    QVERIFY(program.start());
    QVERIFY(program.waitUntilBound(port));
    Prometheus server(prometheus, metricsPort);
    QVERIFY2(server.ready(), qPrintable(server.output()));
    // Scraped before anything is sent, so that every count starts from 0 in its records.
    server.waitForFirstScrape();
    QThread::msleep(1200);

    // Half a second of stream, then one datagram skipped: a continuity gap.
    PacedSender sender(port, false);
    int index = 0;
    for (; index < 500; ++index)
        sender.send(index, index * SpacingNs, index == 300);
    // The sender pauses for six seconds; then sends another half second.
    const double pauseStart = UnixNow();
    const std::int64_t resumeNs = (index + 6000) * SpacingNs;
    for (int i = 0; i < 500; ++i, ++index)
        sender.send(index, resumeNs + i * SpacingNs);
    const double resumed = UnixNow();
    WaitUntilTaken(port);
    // Two scrapes after the last datagram.
    QThread::msleep(2500);
    program.signal(SIGINT);
    QVERIFY(program.finish());
    QCOMPARE(program.exitCode(), 6); // complete, but the stream arrived damaged

    const qint64 size = TakeOnlyFile(folder.path());
    QCOMPARE(size, qint64(sender.sent));
    const QString series = QStringLiteral("{job=\"halvorn\",port=\"%1\"}").arg(port);
    QCOMPARE(server.query(
                 QStringLiteral("max_over_time(halvorn_received_bytes_total%1[5m])").arg(series)),
             std::optional<double>(double(size)));
    const std::optional<double> gaps = server.query(
        QStringLiteral("increase(halvorn_stream_continuity_errors_total%1[5m])").arg(series));
    QVERIFY2(gaps && *gaps >= 0.5, qPrintable(QString::number(gaps.value_or(-1))));
    // While the sender paused, the last datagram's time stood still; then it moved on.
    const QList<double> paused =
        server.range(QStringLiteral("halvorn_last_datagram_timestamp_seconds%1").arg(series),
                     pauseStart + 1.5, resumed - 1.5);
    QVERIFY2(paused.size() >= 3, qPrintable(QString::number(paused.size())));
    for (const double value : paused)
        QCOMPARE(value, paused.first());
    QVERIFY(paused.first() < pauseStart + 0.5);
    const std::optional<double> last = server.query(
        QStringLiteral("max_over_time(halvorn_last_datagram_timestamp_seconds%1[5m])").arg(series));
    QVERIFY(last && *last >= resumed - 1);

    // Every line of the log is a JSON object to Python; the name reads back as given (its byte
    // that is not UTF-8 as U+FFFD), and the end holds the counts and the status.
    const QByteArray log = program.standardError().toUtf8();
    QProcess reader;
    reader.start(python, {QStringLiteral(JSONLOG_CHECK)});
    reader.write(log);
    reader.closeWriteChannel();
    QVERIFY(reader.waitForFinished(30000));
    QVERIFY2(reader.exitCode() == 0, reader.readAllStandardError().constData());
    QCOMPARE(QString::fromLatin1(reader.readAllStandardOutput()).trimmed(),
             QStringLiteral("%1 %1").arg(size));
    // And to jq: every line an object with a time and an event.
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    if (jq.isEmpty())
        QSKIP("jq is not installed");
    QProcess slurp;
    slurp.start(jq, {QStringLiteral("-e"), QStringLiteral("-s"),
                     QStringLiteral("length > 2 and all(.[]; (.time | type) == \"string\" and "
                                    "(.event | type) == \"string\")")});
    slurp.write(log);
    slurp.closeWriteChannel();
    QVERIFY(slurp.waitForFinished(30000));
    QVERIFY2(slurp.exitCode() == 0, slurp.readAllStandardError().constData());
}

// A path's count of missing numbers drops again when a copy it was counted missing for comes
// after a later one; the metrics never show it going back, since Prometheus would take the drop
// for a restart and count the whole total again. A real capture of two paths on 127.0.0.1.
void MonitoringTest::pathMissingNeverGoesBack()
{
    QTemporaryDir folder;
    UdpReceiver receivers[2];
    std::uint16_t ports[2];
    for (int path = 0; path < 2; ++path) {
        ReceiverSettings settings;
        settings.multicast = false;
        ports[path] = FreeUdpPort();
        settings.port = ports[path];
        QVERIFY(receivers[path].open(settings, [](const std::string &, int) {}));
    }
    DumpFile file;
    QVERIFY(file.open(folder.filePath(QStringLiteral("a.dmp")).toStdString(), false));
    RawWriter writer(file);
    CaptureSession session(1 << 20, {}, 2);
    const int sockets[] = {receivers[0].descriptor(), receivers[1].descriptor()};
    session.start(sockets, writer, std::chrono::milliseconds(1000));
    StreamCheck check;
    MdiMeter mdi;
    Telemetry telemetry;
    telemetry.attach(session, check, mdi, {"port a", "port b"});

    QList<QByteArray> stream;
    for (int i = 0; i < 10; ++i)
        stream.append(QByteArray::fromStdString(streamgen::RtpTsDatagram(std::uint16_t(i))));
    QList<QByteArray> withoutFive = stream;
    withoutFive.removeAt(5);
    // The second path whole, then the first without number 5, then its 5 after all.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    QCOMPARE(SendOn(fd, LoopbackAddress(ports[1]), stream), 10);
    QTRY_COMPARE(session.pathCounts(1).received.datagrams, std::uint64_t(10));
    QCOMPARE(SendOn(fd, LoopbackAddress(ports[0]), withoutFive), 9);
    QTRY_COMPARE(session.pathCounts(0).merge.lost, std::uint64_t(1));
    QCOMPARE(telemetry.sample().paths.at(0).merge.lost, std::uint64_t(1));
    QCOMPARE(SendOn(fd, LoopbackAddress(ports[0]), {stream[5]}), 1);
    close(fd);
    QTRY_COMPARE(session.pathCounts(0).merge.datagrams, std::uint64_t(10));
    QCOMPARE(session.pathCounts(0).merge.lost, std::uint64_t(0));
    QCOMPARE(telemetry.sample().paths.at(0).merge.lost, std::uint64_t(1));
    session.requestStop();
    QVERIFY(session.join());
    telemetry.detach();
    const TelemetrySample after = telemetry.sample();
    QCOMPARE(after.paths.size(), std::size_t(2));
    QCOMPARE(after.paths[0].merge.lost, std::uint64_t(1));
    QCOMPARE(after.paths[1].merge.lost, std::uint64_t(0));
    QCOMPARE(after.mergedMissing, std::uint64_t(0));
    QCOMPARE(after.pathNames, (std::vector<std::string>{"port a", "port b"}));
    QCOMPARE(ReadFile(folder.filePath(QStringLiteral("a.dmp"))), Joined(stream));
}

void MonitoringTest::mergedPathsScrapedByPrometheus_data()
{
    QTest::addColumn<QList<int>>("leftOutFirst");
    QTest::addColumn<QList<int>>("leftOutSecond");
    QTest::addColumn<int>("skewMs");
    QTest::addColumn<int>("windowMs");
    // Per path: sequence numbers never delivered, copies late; then the merged recording's gaps.
    QTest::addColumn<QList<int>>("missing");
    QTest::addColumn<QList<int>>("late");
    QTest::addColumn<int>("mergedMissing");
    QTest::addColumn<int>("status");

    // The widest window, so that the second path's copies are in time on the busiest machine.
    QTest::newRow("each path misses what the other delivers")
        << QList<int>{7, 8, 120, 250} << QList<int>{30, 199, 200} << 0 << 1000 << QList<int>{4, 3}
        << QList<int>{0, 0} << 0 << int(ExitComplete);
    QTest::newRow("the second path behind the window")
        << QList<int>{5, 60, 150} << QList<int>{} << 250 << 100 << QList<int>{3, 0}
        << QList<int>{0, 3} << 3 << int(ExitStreamDamaged);
}

// Two paths on two ports of 127.0.0.1, each leaving out its own datagrams of one RTP stream, the
// second's copies of each group after the first's: a real Prometheus server scraping the real
// program sees each path's figures under its number, and what the merged recording lacks.
void MonitoringTest::mergedPathsScrapedByPrometheus()
{
    QFETCH(QList<int>, leftOutFirst);
    QFETCH(QList<int>, leftOutSecond);
    QFETCH(int, skewMs);
    QFETCH(int, windowMs);
    QFETCH(QList<int>, missing);
    QFETCH(QList<int>, late);
    QFETCH(int, mergedMissing);
    QFETCH(int, status);
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty())
        QSKIP("prometheus is not installed");

    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    const std::uint16_t secondPort = FreeUdpPort();
    QVERIFY(secondPort != port);
    const std::uint16_t metricsPort = FreeTcpPort();
    const QString path = folder.filePath(QStringLiteral("a.ts"));
    Program program({"--headless", "--unicast", "--port", QString::number(port), "--also",
                     QString::number(secondPort), "--merge-window", QString::number(windowMs),
                     "--file", path, "--metrics", QStringLiteral("127.0.0.1:%1").arg(metricsPort),
                     "--log-format", "json"});
    QVERIFY(program.start());
    QVERIFY(program.waitUntilBound(port));
    QVERIFY(program.waitUntilBound(secondPort));
    Prometheus server(prometheus, metricsPort);
    QVERIFY2(server.ready(), qPrintable(server.output()));
    server.waitForFirstScrape();

    constexpr int Count = 300;
    constexpr int GroupSize = 20;
    QList<QByteArray> stream;
    for (int i = 0; i < Count; ++i)
        stream.append(QByteArray::fromStdString(streamgen::RtpTsDatagram(std::uint16_t(i))));
    const QList<int> leftOut[] = {leftOutFirst, leftOutSecond};
    const std::uint16_t ports[] = {port, secondPort};
    // Each path from one socket, as an encoder sends.
    const int senders[] = {socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET, SOCK_DGRAM, 0)};
    int sent[2] = {0, 0};
    for (int at = 0; at < Count; at += GroupSize) {
        for (int path = 0; path < 2; ++path) {
            QList<QByteArray> group;
            for (int i = at; i < at + GroupSize; ++i)
                if (!leftOut[path].contains(i))
                    group.append(stream[i]);
            if (path == 1 && skewMs > 0)
                QThread::msleep(static_cast<unsigned long>(skewMs));
            const sockaddr_in to = LoopbackAddress(ports[path]);
            const int fd = senders[path];
            sent[path] += SendTaken(ports[path], group, [fd, &to](const QList<QByteArray> &some) {
                return SendOn(fd, to, some);
            });
        }
    }
    for (const int fd : senders)
        close(fd);
    QCOMPARE(sent[0], Count - int(leftOutFirst.size()));
    QCOMPARE(sent[1], Count - int(leftOutSecond.size()));
    // Every gap's wait over, then two scrapes.
    QThread::msleep(static_cast<unsigned long>(windowMs) + 2500);
    program.signal(SIGINT);
    QVERIFY(program.finish());
    const QString log = program.standardError();
    QList<QByteArray> expected;
    // A number is recorded when a path delivered it in time: the second path's copies are, unless
    // it lags.
    for (int i = 0; i < Count; ++i)
        if (!leftOutFirst.contains(i) || (skewMs == 0 && !leftOutSecond.contains(i)))
            expected.append(stream[i]);
    QCOMPARE(ReadFile(path), Joined(expected));
    QVERIFY2(program.exitCode() == status, qPrintable(log));

    // The last value scraped of each series, after the run.
    const auto last = [&](const QString &name, const QString &labels) {
        return server.query(QStringLiteral("last_over_time(%1{job=\"halvorn\",port=\"%2\"%3}[5m])")
                                .arg(name)
                                .arg(port)
                                .arg(labels));
    };
    const auto value = [](int count) { return std::optional<double>(double(count)); };
    QCOMPARE(
        server.query(QStringLiteral(
            "count(last_over_time(halvorn_path_missing_datagrams_total{job=\"halvorn\"}[5m]))")),
        value(2));
    for (int index = 0; index < 2; ++index) {
        const QString label = QStringLiteral(",path=\"%1\"").arg(index + 1);
        QCOMPARE(last(QStringLiteral("halvorn_path_received_datagrams_total"), label),
                 value(sent[index]));
        QCOMPARE(last(QStringLiteral("halvorn_path_missing_datagrams_total"), label),
                 value(missing[index]));
        QCOMPARE(last(QStringLiteral("halvorn_path_late_datagrams_total"), label),
                 value(late[index]));
        QCOMPARE(last(QStringLiteral("halvorn_path_lost_datagrams_total"),
                      label + QStringLiteral(",cause=\"receive_queue\"")),
                 value(0));
        QCOMPARE(server.query(QStringLiteral("last_over_time(halvorn_path_info{job=\"halvorn\",%1,"
                                             "path_name=\"port %2\"}[5m])")
                                  .arg(label.mid(1))
                                  .arg(index == 0 ? port : secondPort)),
                 value(1));
    }
    QCOMPARE(server.query(QStringLiteral(
                 "sum(last_over_time(halvorn_path_written_datagrams_total{job=\"halvorn\"}[5m]))")),
             value(int(expected.size())));
    QCOMPARE(last(QStringLiteral("halvorn_merged_missing_datagrams_total"), QString()),
             value(mergedMissing));
    // The recording's own series tell the merged stream.
    QCOMPARE(last(QStringLiteral("halvorn_received_datagrams_total"), QString()),
             value(int(expected.size())));

    // The JSON log's end holds the same figures, each path's under its number.
    const QList<QJsonObject> lines = JsonLines(log);
    QVERIFY2(!lines.isEmpty(), qPrintable(log));
    const QJsonObject end = lines.last();
    QCOMPARE(end[QStringLiteral("event")].toString(), QStringLiteral("end"));
    for (int index = 0; index < 2; ++index) {
        const QString prefix = QStringLiteral("path_%1_").arg(index + 1);
        QCOMPARE(end[prefix + "name"].toString(),
                 QStringLiteral("port %1").arg(index == 0 ? port : secondPort));
        QCOMPARE(end[prefix + "received_datagrams_total"].toInt(-1), sent[index]);
        QCOMPARE(end[prefix + "missing_datagrams_total"].toInt(-1), missing[index]);
        QCOMPARE(end[prefix + "late_datagrams_total"].toInt(-1), late[index]);
        QCOMPARE(end[prefix + "lost_datagrams_receive_queue_total"].toInt(-1), 0);
    }
    QCOMPARE(end[QStringLiteral("path_1_written_datagrams_total")].toInt(-1) +
                 end[QStringLiteral("path_2_written_datagrams_total")].toInt(-1),
             int(expected.size()));
    QCOMPARE(end[QStringLiteral("merged_missing_datagrams_total")].toInt(-1), mergedMissing);
    QCOMPARE(end[QStringLiteral("exit_status")].toInt(-1), status);
}

void MonitoringTest::findingsAndFilesInJsonAndMetrics()
{
    // Every line of the log a JSON object, the findings upstream and the files' lines too, each
    // with its figures by the metrics' names; and the metrics count the files retention closes and
    // removes, as the folder shows them.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    const std::uint16_t metricsPort = FreeTcpPort();
    Program program({"--headless", "--unicast", "--port", QString::number(port), "--file",
                     folder.filePath(QStringLiteral("rec.ts")), "--rotate-size", "64k", "--keep",
                     "2", "--log-format", "json", "--metrics",
                     QStringLiteral("127.0.0.1:%1").arg(metricsPort)});
    QVERIFY(program.start());
    QVERIFY(program.waitUntilBound(port));

    // 250 datagrams of 1,328 bytes, three missing from their sequence: five or six files of 64 KiB.
    QList<QByteArray> stream;
    for (int sequence = 0; sequence < 253; ++sequence)
        if (sequence < 100 || sequence > 102)
            stream << QByteArray::fromStdString(
                streamgen::RtpTsDatagram(static_cast<std::uint16_t>(sequence)));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    QCOMPARE(SendTaken(port, stream,
                       [fd, port](const QList<QByteArray> &group) {
                           return SendOn(fd, LoopbackAddress(port), group);
                       }),
             int(stream.size()));
    close(fd);
    // And a second sender, news for a stream.
    const int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = LoopbackAddress(0, "127.0.0.2");
    QCOMPARE(bind(other, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    socklen_t length = sizeof from;
    getsockname(other, reinterpret_cast<sockaddr *>(&from), &length);
    QCOMPARE(SendOn(other, LoopbackAddress(port), {stream.first()}), 1);
    close(other);
    WaitUntilTaken(port);

    // Once the run has told what became of its files, its counts and the folder agree: every
    // file made but the one being written was closed, and those not there were removed.
    QElapsedTimer waited;
    waited.start();
    double closed = -1;
    double removed = -1;
    int onDisk = -1;
    do {
        QThread::msleep(200);
        const QByteArray metrics = HttpRequest(metricsPort, "GET", "/metrics").body;
        closed = MetricValue(metrics, "halvorn_files_closed_total");
        removed = MetricValue(metrics, "halvorn_files_removed_total");
        onDisk = FileCount(folder.path());
    } while (!(closed >= 4 && closed + 1 - removed == onDisk) && waited.elapsed() < 15000);
    QVERIFY2(closed >= 4 && closed + 1 - removed == onDisk,
             qPrintable(QStringLiteral("closed %1, removed %2, %3 files")
                            .arg(closed)
                            .arg(removed)
                            .arg(onDisk)));
    QCOMPARE(onDisk, 2);

    program.signal(SIGINT);
    QVERIFY(program.finish());
    QCOMPARE(program.exitCode(), 6); // complete, but the stream arrived damaged

    // Read by Python's json: one line per event of interest, its figures in a fixed order.
    QProcess reader;
    reader.start(
        python,
        {QStringLiteral("-c"),
         QStringLiteral("import json, sys\n"
                        "for line in sys.stdin.buffer.read().split(b'\\n'):\n"
                        "    if not line: continue\n"
                        "    o = json.loads(line)\n"
                        "    e = o['event']\n"
                        "    if e == 'rtp_gap': print(e, o['stream_missing_datagrams'], "
                        "o['first'], o['time'])\n"
                        "    elif e == 'new_senders': print(e, o['new_senders'], o['senders'])\n"
                        "    elif e in ('file_closed', 'file_removed'): print(e, o['size_bytes'])\n"
                        "    elif e == 'end': print(e, o['exit_status'], "
                        "o['stream_missing_datagrams_total'])\n")});
    const QString log = program.standardError();
    reader.write(log.toUtf8());
    reader.closeWriteChannel();
    QVERIFY(reader.waitForFinished(30000));
    QVERIFY2(reader.exitCode() == 0, reader.readAllStandardError().constData());
    const QStringList lines =
        QString::fromUtf8(reader.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    const QStringList gaps = lines.filter(QRegularExpression(QStringLiteral("^rtp_gap ")));
    QCOMPARE(gaps.size(), 1);
    // The time in ISO 8601 with its offset from UTC.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^rtp_gap 3 True \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"
                                "[+-]\\d\\d:\\d\\d$"))
                 .match(gaps[0])
                 .hasMatch(),
             qPrintable(gaps[0]));
    QVERIFY2(lines.contains(QStringLiteral("new_senders 1 127.0.0.2:%1").arg(ntohs(from.sin_port))),
             qPrintable(lines.join(u'\n')));
    // Every file was closed by the end; those left are those not removed, and each line has the
    // size of a file of the recording.
    const qsizetype closedLines =
        lines.filter(QRegularExpression(QStringLiteral("^file_closed [1-9]"))).size();
    const qsizetype removedLines =
        lines.filter(QRegularExpression(QStringLiteral("^file_removed [1-9]"))).size();
    QVERIFY2(closedLines >= closed + 1, qPrintable(lines.join(u'\n')));
    QCOMPARE(closedLines - removedLines, qsizetype(FileCount(folder.path())));
    QCOMPARE(lines.last(), QStringLiteral("end 6 3"));
    // The end holds the files' counts and the findings' too, by the metrics' names.
    const QJsonObject end = JsonLines(log).last();
    QCOMPARE(end[QStringLiteral("files_closed_total")].toInteger(-1), closedLines);
    QCOMPARE(end[QStringLiteral("files_removed_total")].toInteger(-1), removedLines);
    QCOMPARE(end[QStringLiteral("stream_encoder_restarts_total")].toInteger(-1), 0);
}

void MonitoringTest::eachFindingAsJson_data()
{
    QTest::addColumn<QList<QByteArray>>("stream");
    QTest::addColumn<QString>("event");
    // The line's count, named as the metric that totals it; the end holds that total.
    QTest::addColumn<QString>("count");
    QTest::addColumn<int>("status");

    const auto arriving = [](const streamgen::EncoderRun &run) {
        QList<QByteArray> datagrams;
        for (const std::string &datagram : run.arriving())
            datagrams << QByteArray::fromStdString(datagram);
        return datagrams;
    };
    streamgen::EncoderRun lost;
    lost.datagrams = 40;
    lost.packetLost = {20};
    QTest::newRow("continuity") << arriving(lost) << "continuity_errors"
                                << "stream_continuity_errors" << int(ExitStreamDamaged);
    streamgen::EncoderRun badSync;
    badSync.datagrams = 40;
    badSync.badSync = {20};
    QTest::newRow("sync byte") << arriving(badSync) << "sync_errors"
                               << "stream_sync_errors" << int(ExitStreamDamaged);
    // A restarted encoder alone leaves what arrived whole.
    streamgen::EncoderRun before, after;
    before.rtp = after.rtp = true;
    before.datagrams = after.datagrams = 20;
    before.firstSequence = 5000;
    after.firstSequence = 10;
    QTest::newRow("encoder restart") << arriving(before) + arriving(after) << "encoder_restart"
                                     << "stream_encoder_restarts" << int(ExitComplete);
}

// Each kind of damage upstream gets its JSON line, with its time and its count, and the end
// object the total.
void MonitoringTest::eachFindingAsJson()
{
    QFETCH(QList<QByteArray>, stream);
    QFETCH(QString, event);
    QFETCH(QString, count);
    QFETCH(int, status);

    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    Program program({"--headless", "--unicast", "--port", QString::number(port), "--file",
                     folder.filePath(QStringLiteral("a.ts")), "--log-format", "json"});
    QVERIFY(program.start());
    QVERIFY(program.waitUntilBound(port));
    QCOMPARE(SendTaken(port, stream), int(stream.size()));
    program.signal(SIGTERM);
    QVERIFY(program.finish());
    const QString log = program.standardError();
    const QList<QJsonObject> lines = JsonLines(log);
    QList<QJsonObject> told;
    for (const QJsonObject &line : lines)
        if (line[QStringLiteral("event")].toString() == event)
            told.append(line);
    QVERIFY2(told.size() == 1, qPrintable(log));
    QCOMPARE(told[0][count].toInteger(-1), 1);
    QVERIFY(told[0][QStringLiteral("first")].toBool());
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"
                                               "[+-]\\d\\d:\\d\\d$"))
                 .match(told[0][QStringLiteral("time")].toString())
                 .hasMatch(),
             qPrintable(log));
    const QJsonObject end = lines.last();
    QCOMPARE(end[QStringLiteral("event")].toString(), QStringLiteral("end"));
    QCOMPARE(end[count + QStringLiteral("_total")].toInteger(-1), 1);
    QCOMPARE(end[QStringLiteral("exit_status")].toInteger(-1), status);
}

void MonitoringTest::mediaDeliveryIndex_data()
{
    QTest::addColumn<bool>("rtp");
    QTest::addColumn<int>("burstMs");
    QTest::addColumn<QList<int>>("lost");
    QTest::addColumn<double>("lowestMs");
    QTest::addColumn<double>("highestMs");
    QTest::addColumn<int>("worstLoss");

    QTest::newRow("evenly paced") << false << 0 << QList<int>{} << 0.0 << 5.0 << 0;
    QTest::newRow("100 ms bursts") << false << 100 << QList<int>{} << 80.0 << 130.0 << 0;
    // Two datagrams in a row: 14 packets of one PID, within the counters' reach of 15.
    QTest::newRow("gaps, continuity")
        << false << 0 << QList<int>{1500, 1501} << 0.0 << 1000.0 << 14;
    // Five datagrams: 35 packets, told by the RTP sequence numbers.
    QTest::newRow("gaps, RTP") << true << 0 << QList<int>{1500, 1501, 1502, 1503, 1504} << 0.0
                               << 1000.0 << 35;
}

void MonitoringTest::mediaDeliveryIndex()
{
    QFETCH(bool, rtp);
    QFETCH(int, burstMs);
    QFETCH(QList<int>, lost);
    QFETCH(double, lowestMs);
    QFETCH(double, highestMs);
    QFETCH(int, worstLoss);

    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
    Program program({"--headless", "--unicast", "--port", QString::number(port), "--file",
                     folder.filePath(QStringLiteral("a.ts")), "--log-format", "json"});
    QVERIFY(program.start());
    QVERIFY(program.waitUntilBound(port));
    // Two and a half seconds: two whole intervals at least.
    PacedSender sender(port, rtp);
    for (int i = 0; i < 2500; ++i) {
        const std::int64_t due = i * SpacingNs;
        const std::int64_t burstNs = std::int64_t{burstMs} * 1'000'000;
        sender.send(i, burstMs == 0 ? due : due / burstNs * burstNs, lost.contains(i));
    }
    WaitUntilTaken(port);
    program.signal(SIGINT);
    QVERIFY(program.finish());

    const QJsonObject end = JsonLines(program.standardError()).last();
    QCOMPARE(end[QStringLiteral("event")].toString(), QStringLiteral("end"));
    const double delayMs =
        end[QStringLiteral("mdi_worst_delay_factor_seconds")].toDouble(-1) * 1000;
    // A sender that could not keep its pace on a busy machine sent that much less evenly, and the
    // index shows it: the bound then allows for it (twice: a late datagram, then a crowd).
    const double lateMs = static_cast<double>(sender.maxLateNs) / 1e6;
    const double allowedMs = lateMs < 1.5 ? highestMs : highestMs + 2 * lateMs;
    QVERIFY2(
        delayMs >= lowestMs && delayMs <= allowedMs,
        qPrintable(QStringLiteral("%1 ms, the sender up to %2 ms late").arg(delayMs).arg(lateMs)));
    QCOMPARE(end[QStringLiteral("mdi_worst_media_loss_rate")].toInt(-1), worstLoss);
}

QTEST_GUILESS_MAIN(MonitoringTest)
#include "tst_monitoring.moc"
