#pragma once

#include <QApplication>

namespace halvorn {

// The error box text for an escaped exception's message: a full stop is added when the message is
// not empty and its last character sorts after the full stop.
QString ErrorBoxText(const QString &message);

// Shows the error box for an escaped exception: stop icon, one OK button.
void ShowErrorBox(const QString &message);

// An exception escaping an event handler is shown in the error box, and the event loop goes on.
class HalvornApplication : public QApplication
{
public:
    HalvornApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace halvorn
