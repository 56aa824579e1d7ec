/*
 * Event delivery runs inside a try block in notify, which passes an escaping exception's text
 * through ErrorBoxText to a modal box.
 */
#include "app/application.h"

#include "ui/fcontrol.h"

#include <QMessageBox>

#include <exception>

namespace halvorn {

QString ErrorBoxText(const QString &message)
{
    // "Disk full" becomes "Disk full.", while an ending of '.', '!' or ')' stays, its code not
    // being above the full stop's.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void ShowErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle),
                    ErrorBoxText(message), QMessageBox::Ok);
    // Blocks in a nested event loop until closed, so notify can be re-entered meanwhile.
    box.exec();
}

HalvornApplication::HalvornApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // Only the name: a display name would be appended to every window title.
    setApplicationName(QString::fromLatin1(ApplicationTitle));
}

bool HalvornApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        ShowErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowErrorBox(QString());
    }
    return false;
}

} // namespace halvorn
