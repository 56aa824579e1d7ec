#include "capture/capturerun.h"

#include "capture/datagrambatch.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace halvorn {

namespace {

constexpr const char *WriteFaultMessage = "file write fault";

using Clock = std::chrono::steady_clock;

// How long one pass may keep taking queued datagrams before the window is served again.
constexpr auto PassBudget = std::chrono::milliseconds(20);
// Labels need not refresh faster than a person can read them.
constexpr auto RepaintInterval = std::chrono::milliseconds(40);
// Few, large writes: the file is not flushed per datagram.
constexpr std::size_t FileBufferSize = 1 << 20;

bool FileExists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Clears the running mark however the capture ends, so a later click can start a new one.
class RunningMark
{
public:
    explicit RunningMark(bool &flag) : flag(flag) { flag = true; }
    ~RunningMark() { flag = false; }
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;

private:
    bool &flag;
};

} // namespace

void CaptureRun::DumpClick()
{
    if (host.dumpButtonCaption() == StopCaption) {
        // A stop request: the running capture's loop ends at its next test.
        host.setDumpButtonCaption(DumpCaption);
        return;
    }
    if (running) {
        // A click after a stop request, before the loop has noticed it: starting a capture nested
        // inside the running one would share its socket and file.
        return;
    }
    const RunningMark mark(running);
    runCapture();
}

void CaptureRun::runCapture()
{
    host.setDumpButtonCaption(StopCaption);

    // This capture keeps its file even if another one is picked while it runs.
    const std::string path = host.dumpFileName();

    if (FileExists(path)) {
        if (!host.confirmOverwrite()) {
            host.setDumpButtonCaption(DumpCaption);
            return;
        }
        unlink(path.c_str());
    }

    std::int64_t receiveBytes = 0;
    host.setReceiveBytes(receiveBytes);
    host.setStartTime(host.currentDateTime());

    const ShowMessage show = [this](const std::string &text) { host.showMessage(text); };
    if (!SocketStartup(show))
        host.setDumpButtonCaption(DumpCaption);
    if (!SocketBind(host.receiverSettings(), show))
        host.setDumpButtonCaption(DumpCaption);

    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        host.showMessage("file handling fault");
        host.setDumpButtonCaption(DumpCaption);
    }

    if (file != nullptr)
        std::setvbuf(file, nullptr, _IOFBF, FileBufferSize);

    bool writeFault = false;
    auto append = [&](std::span<const char> payload) {
        receiveBytes += static_cast<std::int64_t>(payload.size());
        // After a fault the capture is ending; a failed write still counts its bytes.
        if (writeFault || std::fwrite(payload.data(), 1, payload.size(), file) == payload.size())
            return;
        writeFault = true;
        host.showMessage(WriteFaultMessage);
        host.setDumpButtonCaption(DumpCaption);
    };

    DatagramBatch batch(MaxDatagramSize);
    Clock::time_point lastRepaint{};
    while (host.dumpButtonCaption() != DumpCaption) {
        host.processEvents();
        const Clock::time_point passStart = Clock::now();
        if (passStart - lastRepaint >= RepaintInterval) {
            host.repaintNow();
            lastRepaint = passStart;
        }

        // The first receive of a pass waits up to the socket's 200 ms time-out.
        int count = batch.receive(UdpSocket, MSG_WAITFORONE);
        if (count == 0) {
            usleep(1000);
            continue;
        }
        // Then take what is already queued, in batches, until the queue is empty or the pass has
        // used its time, so that the window is still served several times a second.
        for (;;) {
            for (int i = 0; i < count; ++i) {
                if (batch.whole(i))
                    append(batch.payload(i));
            }
            if (count < DatagramBatch::Capacity || Clock::now() - passStart >= PassBudget)
                break;
            count = batch.receive(UdpSocket, MSG_DONTWAIT);
            if (count == 0)
                break;
        }
        host.setReceiveBytes(receiveBytes);
    }
    // Repaints are throttled, so show the final count before the end message.
    host.repaintNow();

    if (file != nullptr && std::fclose(file) != 0 && !writeFault) {
        // Buffered bytes that could not reach the disk make the file short, just as a failed write.
        writeFault = true;
        host.showMessage(WriteFaultMessage);
    }
    SocketCleanup();

    if (receiveBytes == 0) {
        host.showMessage("No data is received");
        unlink(path.c_str());
    } else if (!writeFault) {
        host.showMessage("Dump is finished");
    }
    host.setDumpButtonCaption(DumpCaption);
}

} // namespace halvorn
