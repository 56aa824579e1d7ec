#pragma once

// A recording program run as a process of its own (so a stop signal reaches it alone), and the
// paced sending that feeds it: real sockets, real files.

#include "filetools.h"
#include "udptools.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <functional>
#include <optional>

// How long a started program may take to bind its socket, and to end once told to.
inline constexpr int BindTimeoutMs = 10000;
inline constexpr int FinishTimeoutMs = 30000;

// The bytes waiting in the receive queue of the UDP socket bound to the port, as the system lists
// it (for this process's network namespace); nothing when no socket is bound to the port.
inline std::optional<qulonglong> UdpReceiveQueue(std::uint16_t port)
{
    // A socket for IPv6 (or both families) is listed in the second table.
    for (const char *name : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile table(QString::fromLatin1(name));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = table.readAll().split('\n');
        // After the heading: "sl local_address rem_address st tx_queue:rx_queue ...", in hex.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() > 4 && fields[1].split(':').value(1).toUInt(nullptr, 16) == port)
                return fields[4].split(':').value(1).toULongLong(nullptr, 16);
        }
    }
    return std::nullopt;
}

inline bool UdpPortBound(std::uint16_t port)
{
    return UdpReceiveQueue(port).has_value();
}

// Waits until the socket on the port has taken every datagram queued (or is gone); bounded.
inline void WaitUntilTaken(std::uint16_t port)
{
    QElapsedTimer waited;
    waited.start();
    while (UdpReceiveQueue(port).value_or(0) > 0 && waited.elapsed() < 10000)
        QThread::msleep(2);
}

// Sends the payloads in small groups with send, each group once the one before has been taken,
// so that no datagram is lost to a full receive queue however small the system keeps it or however
// busy the machine is. Returns how many send reports sent.
inline int SendTaken(std::uint16_t port, const QList<QByteArray> &payloads,
                     const std::function<int(const QList<QByteArray> &)> &send)
{
    constexpr int Group = 50;
    int sent = 0;
    for (qsizetype start = 0; start < payloads.size(); start += Group) {
        WaitUntilTaken(port);
        sent += send(payloads.mid(start, Group));
    }
    WaitUntilTaken(port);
    return sent;
}

// The same, to the port on 127.0.0.1.
inline int SendTaken(std::uint16_t port, const QList<QByteArray> &payloads)
{
    return SendTaken(port, payloads,
                     [port](const QList<QByteArray> &group) { return SendDatagrams(port, group); });
}

// One run of a recording program, with standard output and standard error collected.
class RecordingProcess
{
public:
    RecordingProcess(const QString &program, const QStringList &arguments,
                     const QProcessEnvironment &environment)
    {
        process.setProcessEnvironment(environment);
        process.setProgram(program);
        process.setArguments(arguments);
    }
    ~RecordingProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(FinishTimeoutMs);
        }
    }
    RecordingProcess(const RecordingProcess &) = delete;
    RecordingProcess &operator=(const RecordingProcess &) = delete;

    // Runs in the child between fork and exec: async-signal-safe calls only.
    void setChildSetup(std::function<void()> setup) { process.setChildProcessModifier(setup); }

    bool start()
    {
        process.start();
        return process.waitForStarted(FinishTimeoutMs);
    }

    // True once ready() holds; false if the program ends first or it takes too long.
    bool waitUntil(const std::function<bool()> &ready)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < BindTimeoutMs) {
            if (ready())
                return true;
            if (process.state() == QProcess::NotRunning || process.waitForFinished(10))
                return false;
        }
        return false;
    }

    // True once the program's socket is bound to the port.
    bool waitUntilBound(std::uint16_t port)
    {
        return waitUntil([port] { return UdpPortBound(port); });
    }

    void signal(int number) { ::kill(static_cast<pid_t>(process.processId()), number); }

    bool finishesWithin(int ms) { return process.waitForFinished(ms); }

    // Waits for the end; false (and the program killed) if it does not come, or if it was
    // killed by a signal.
    bool finish()
    {
        if (process.waitForFinished(FinishTimeoutMs))
            return process.exitStatus() == QProcess::NormalExit;
        process.kill();
        process.waitForFinished(FinishTimeoutMs);
        return false;
    }

    int exitCode() const { return process.exitCode(); }
    QByteArray standardOutput() { return process.readAllStandardOutput(); }
    QString standardError() { return QString::fromUtf8(process.readAllStandardError()); }
    qint64 processId() const { return process.processId(); }

private:
    QProcess process;
};
