#pragma once

// A shown window set up for unicast captures on a free port into a file in a temporary folder.

#include "filetools.h"
#include "net/udpreceiver.h"
#include "udptools.h"
#include "ui/fcontrol.h"
#include "uidriver.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/ioctl.h>

#include <memory>

// Types a name into the open file dialog and confirms it, as a user would. The dialog lists its
// folder in the background and selects the remembered file once it is listed; a selection wins over
// the typed name, so the typing waits until the listing has settled, as a person's would.
inline void TypeFileNameAndAccept(QFileDialog *dialog, const QString &name)
{
    QTest::qWait(150);
    dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(name);
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
}

// Picks a file through the real Set Filename dialog.
inline void PickDumpFile(TForm4Control &form, const QString &path)
{
    UiDriver driver;
    driver.dialogHandler = [&path](QWidget *modal) {
        TypeFileNameAndAccept(qobject_cast<QFileDialog *>(modal), path);
    };
    form.Button1->click();
}

// The socket of the capture the window under test runs; -1 while it has none open.
inline int CaptureSocket()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *form = qobject_cast<TForm4Control *>(widget))
            return form->captureRun().receivingSocket();
    return -1;
}

// True when the capture socket has no datagram waiting, so every one sent has been taken.
inline bool SocketDrained()
{
    int pending = 0;
    const int socket = CaptureSocket();
    return socket != -1 && ioctl(socket, FIONREAD, &pending) == 0 && pending == 0;
}

struct FormFixture
{
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm4Control> form;
    std::uint16_t port = 0;
    QString dumpPath;

    void setUp()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        form = std::make_unique<TForm4Control>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->CheckBox4Multicast->setChecked(false);
        port = FreeUdpPort();
        form->Edit4Port->setText(QString::number(port));
        dumpPath = dir->filePath(QStringLiteral("capture.dmp"));
        PickDumpFile(*form, dumpPath);
        QCOMPARE(form->dumpFileNameText(), dumpPath);
    }

    // Clicks Dump and returns when the capture has ended; a capture still running when the
    // driver times out is stopped so the test fails instead of hanging.
    void runCapture(UiDriver &driver)
    {
        TForm4Control *window = form.get();
        driver.onTimeout = [window] { window->Btn4Dump->setText(QStringLiteral("Dump")); };
        form->Btn4Dump->click();
    }

    // The steps of a plain capture: send the payloads, wait until all are taken, click Stop.
    void sendThenStop(UiDriver &driver, const QList<QByteArray> &payloads)
    {
        const std::uint16_t target = port;
        driver.then([] { return CaptureSocket() != -1; },
                    [target, payloads] { SendDatagrams(target, payloads); });
        clickStopWhenDrained(driver);
    }

    void clickStopWhenDrained(UiDriver &driver)
    {
        TForm4Control *window = form.get();
        driver.then(SocketDrained, [window] { window->Btn4Dump->click(); });
    }
};
