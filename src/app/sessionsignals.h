#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvorn {

// Turns SIGINT, SIGTERM and SIGHUP (Ctrl+C, a closed terminal, a logout or shutdown) into a
// signal on the event loop, where it is safe to act on. The handler itself only writes the
// signal's number to a pipe.
class SessionSignals : public QObject
{
    Q_OBJECT

public:
    explicit SessionSignals(QObject *parent = nullptr);
    ~SessionSignals() override;

signals:
    void sessionEnding();

private:
    void readPipe();

    QSocketNotifier *notifier = nullptr;
};

} // namespace halvorn
