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
    if (options.port)
        form.Edit4Port->setText(QString::number(*options.port));
    if (options.multicast)
        form.CheckBox4Multicast->setChecked(*options.multicast);
    if (!options.group.empty())
        form.Edit4Address->setText(QString::fromStdString(options.group));
    if (options.file)
        form.setDumpFileName(QFile::decodeName(QByteArray::fromStdString(*options.file)));
    form.setMulticastJoin(options.interfaceIndex, options.source);
    form.setOverwriteWithoutAsking(options.overwrite);
    form.captureRun().setDuration(options.duration);
    if (options.bufferSize)
        form.captureRun().setRecordBufferSize(*options.bufferSize);
    form.captureRun().setFormat(options.format);
    form.captureRun().setRotation(options.rotateEvery, options.rotateSize, options.keep);
    form.captureRun().setRetention(options.keepFree, options.keepFor);
    form.captureRun().setStripRtp(options.stripRtp);
    form.captureRun().setAlso(options.also, options.mergeWindow);
}

void StartCaptureWhenShown(TForm4Control &form)
{
    QTimer::singleShot(0, &form, [&form] { form.Btn4Dump->click(); });
}

} // namespace halvorn
