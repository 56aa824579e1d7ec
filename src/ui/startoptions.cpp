/*
 * Carries the start options into the window and its capture run, and can start a capture as a
 * click on the dump button would. Port, multicast, group, file and buffer size change only when
 * named, so the form's own defaults survive otherwise; the remaining settings are passed on every
 * time.
 */
#include "ui/startoptions.h"

#include "ui/fcontrol.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace halvorn {

void ApplyStartOptions(TForm4Control &form, const StartOptions &options)
{
    const NamedOptions &named = options.named;
    const ReceiverSettings &receiver = options.recording.receiver;
    const RecordingSettings &settings = options.recording.settings;
    const RotationSettings &rotation = settings.rotation;
    if (named.port)
        form.Edit4Port->setText(QString::number(receiver.port));
    if (named.multicast)
        form.CheckBox4Multicast->setChecked(receiver.multicast);
    if (named.group)
        form.Edit4Address->setText(QString::fromStdString(receiver.addressText));
    // Decoded from the file system's encoding, which dumpFileName() in the form applies again.
    if (named.file)
        form.setDumpFileName(QFile::decodeName(QByteArray::fromStdString(rotation.pattern)));
    form.setMulticastJoin(receiver.interfaceIndex, receiver.sourceAddress);
    form.setOverwriteWithoutAsking(rotation.overwrite);
    CaptureRun &run = form.captureRun();
    run.setDuration(options.recording.duration);
    if (named.buffer)
        run.setRecordBufferSize(settings.bufferSize);
    run.setFormat(settings.format);
    run.setRotation(rotation.every, rotation.maxSize, rotation.keep);
    run.setRetention(rotation.keepFree, rotation.keepFor);
    run.setStripRtp(settings.stripRtp);
    run.setAlso(settings.also, settings.mergeWindow);
}

void StartCaptureWhenShown(TForm4Control &form)
{
    // A zero timer fires only once the event loop runs, so this returns before the capture starts;
    // with form as context, the click is dropped if the form is destroyed first.
    QTimer::singleShot(0, &form, [&form] { form.Btn4Dump->click(); });
}

} // namespace halvorn
