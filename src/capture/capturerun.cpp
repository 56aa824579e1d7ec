#include "capture/capturerun.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace halvorn {

namespace {

constexpr const char *WriteFaultMessage = "file write fault";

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

    bool writeFault = false;
    std::vector<char> buffer(MaxDatagramSize);
    while (host.dumpButtonCaption() != DumpCaption) {
        host.processEvents();
        host.repaintNow();

        // MSG_TRUNC makes the call report a datagram's full length, so a longer one is recognised.
        const ssize_t length = recv(UdpSocket, buffer.data(), buffer.size(), MSG_TRUNC);
        if (length > 0 && static_cast<std::size_t>(length) <= buffer.size()) {
            receiveBytes += length;
            host.setReceiveBytes(receiveBytes);
            if (!writeFault &&
                std::fwrite(buffer.data(), 1, static_cast<std::size_t>(length), file) !=
                    static_cast<std::size_t>(length)) {
                writeFault = true;
                host.showMessage(WriteFaultMessage);
                host.setDumpButtonCaption(DumpCaption);
            }
        } else {
            usleep(1000);
        }
    }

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
