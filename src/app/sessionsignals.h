#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvorn {

// Turns SIGINT, SIGTERM and SIGHUP (Ctrl+C, a closed terminal, a logout or shutdown) into a
// signal on the event loop, where it is safe to act on; SIGHUP not when it was ignored at the
// start, as under nohup. The handler itself only writes the signal's number to a pipe. SIGPIPE
// is ignored meanwhile, so that a write to a pipe nobody reads fails instead of killing.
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
