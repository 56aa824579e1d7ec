// Runs the real window's capture for the benchmark: binds PORT (unicast), records into OUTFILE,
// and stops by itself once COUNT datagrams' worth of bytes arrived or the stream went quiet.
// With --stop-after-ms T it clicks Stop T ms after the first data instead, and prints how long
// the capture took to end under load.
//
//   halvorn_bench PORT OUTFILE COUNT [--size S] [--stop-after-ms T] [--quiet-ms Q]
//
// "Quiet" means no new bytes for Q ms (default 1000) after the first data.
//
// The window is live on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "ui/fcontrol.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT OUTFILE COUNT [--size S] [--stop-after-ms T]\n",
                     argv[0]);
        return 2;
    }
    const QString port = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const qint64 count = std::atoll(argv[3]);
    qint64 size = 1316;
    qint64 stopAfterMs = -1;
    qint64 quietMs = 1000;
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            size = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--stop-after-ms") == 0)
            stopAfterMs = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--quiet-ms") == 0)
            quietMs = std::atoll(argv[i + 1]);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication application(argc, argv);
    TForm4Control form;
    form.CheckBox4Multicast->setChecked(false);
    form.Edit4Port->setText(port);
    form.setDumpFileName(out);
    form.show();

    const qint64 expected = count * size;
    QElapsedTimer sinceChange;
    QElapsedTimer sinceFirstData;
    QElapsedTimer sinceStop;
    qint64 lastBytes = 0;
    QString endMessage;
    qint64 stopLatencyMs = -1;

    // Watches the running capture from inside its own event processing, as a user would.
    QTimer watcher;
    watcher.setInterval(1);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (sinceStop.isValid() && stopLatencyMs < 0)
                stopLatencyMs = sinceStop.elapsed();
            endMessage = box->text();
            box->accept();
            return;
        }
        if (form.Btn4Dump->text() != QLatin1String("Stop"))
            return;
        const qint64 bytes = form.receiveBytes();
        if (bytes != lastBytes) {
            if (!sinceFirstData.isValid())
                sinceFirstData.start();
            lastBytes = bytes;
            sinceChange.start();
        }
        const bool complete = bytes >= expected;
        const bool quiet = sinceChange.isValid() && sinceChange.elapsed() > quietMs;
        const bool timedStop =
            stopAfterMs >= 0 && sinceFirstData.isValid() && sinceFirstData.elapsed() >= stopAfterMs;
        if (complete || quiet || timedStop) {
            sinceStop.start();
            form.Btn4Dump->click();
        }
    });
    watcher.start();

    QTimer::singleShot(0, &form, [&] {
        form.Btn4Dump->click(); // returns when the capture has ended
        application.quit();
    });
    application.exec();

    std::printf("received_bytes=%lld message=\"%s\"", static_cast<long long>(form.receiveBytes()),
                qPrintable(endMessage));
    if (stopAfterMs >= 0)
        std::printf(" stop_latency_ms=%lld", static_cast<long long>(stopLatencyMs));
    std::printf("\n");
    return 0;
}
