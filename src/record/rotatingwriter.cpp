#include "record/rotatingwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvorn {

namespace {

bool Exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// When the datagram arrived: the kernel's time, or now when the system did not tell.
WallClock::time_point ReceivedAt(const Datagram &datagram)
{
    if (datagram.record.receivedNs == 0)
        return WallClock::now();
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::nanoseconds(datagram.record.receivedNs)));
}

} // namespace

FileFormat RawFormat()
{
    FileFormat format;
    format.makeWriter = [](DumpFile &file) { return std::make_unique<RawWriter>(file); };
    return format;
}

std::string FileProgress::current() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return currentPath;
}

std::vector<FileEvent> FileProgress::takeEvents()
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<FileEvent> taken;
    taken.swap(events);
    return taken;
}

void FileProgress::setCurrent(const std::string &path)
{
    const std::lock_guard<std::mutex> lock(mutex);
    currentPath = path;
}

void FileProgress::add(FileEvent event)
{
    const std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
}

RotatingWriter::RotatingWriter(RotationSettings settings, FileFormat format)
    : settings(std::move(settings)), format(std::move(format))
{
}

const std::string &RotatingWriter::nameFirstFile(WallClock::time_point now)
{
    firstFileTime = now;
    // A single file is called exactly what it was given, percent signs and all.
    path = settings.cutting()
               ? CutFileName(settings.pattern, true, now, [](const std::string &) { return false; })
               : settings.pattern;
    return path;
}

bool RotatingWriter::openFirstFile(bool keepExisting)
{
    if (!openFile(path, keepExisting))
        return false;
    if (settings.every)
        nextCut = NextCutTime(firstFileTime, *settings.every);
    return true;
}

bool RotatingWriter::fail(int error)
{
    if (firstError == 0)
        firstError = error != 0 ? error : EIO;
    return false;
}

std::uint64_t RotatingWriter::bytesFor(const Datagram &datagram) const
{
    return (datagram.record.sourceAddress.isIpv4() ? format.datagramOverhead
                                                   : format.datagramOverheadIpv6) +
           datagram.payload.size();
}

bool RotatingWriter::write(std::span<const Datagram> batch)
{
    if (!fileOpen)
        return fail(EBADF);
    // The batch goes to the current file up to the datagram a cut falls before, and so on.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Datagram &datagram = batch[i];
        bool cutHere = false;
        WallClock::time_point when{};
        if (nextCut) {
            when = ReceivedAt(datagram);
            if (when >= *nextCut) {
                // A file that has nothing yet keeps this datagram rather than be left empty.
                if (content > 0)
                    cutHere = true;
                else
                    nextCut = NextCutTime(when, *settings.every);
            }
        }
        if (!cutHere && settings.maxSize && content > 0 &&
            format.fileOverhead + content + bytesFor(datagram) > *settings.maxSize) {
            cutHere = true;
            when = ReceivedAt(datagram);
        }
        if (cutHere) {
            if (!writePart(batch.subspan(begin, i - begin)) || !cut(when))
                return false;
            begin = i;
        }
        content += bytesFor(datagram);
    }
    return writePart(batch.subspan(begin));
}

bool RotatingWriter::writePart(std::span<const Datagram> part)
{
    if (part.empty())
        return true;
    if (!inner->write(part))
        return fail(inner->error());
    return true;
}

bool RotatingWriter::cut(WallClock::time_point when)
{
    if (!finishFile())
        return false;
    // Room for the file about to start; only files this run created are ever on the list.
    if (settings.keep) {
        const std::size_t others = *settings.keep > 0 ? *settings.keep - 1 : 0;
        for (const std::string &old : runFiles.takeBeyond(others))
            if (unlink(old.c_str()) == 0)
                files.add({FileEvent::Removed, old, 0});
    }
    const auto taken = [this](const std::string &name) {
        return runFiles.contains(name) || (!settings.overwrite && Exists(name));
    };
    const std::string next = CutFileName(settings.pattern, true, when, taken);
    if (!openFile(next, Exists(next)))
        return false;
    if (settings.every)
        nextCut = NextCutTime(when, *settings.every);
    return true;
}

bool RotatingWriter::openFile(const std::string &name, bool replace)
{
    auto opened = std::make_unique<DumpFile>();
    if (!opened->open(name, replace))
        return fail(opened->error());
    inner.reset();
    file = std::move(opened);
    inner = format.makeWriter(*file);
    path = name;
    content = 0;
    fileOpen = true;
    runFiles.add(name);
    files.setCurrent(name);
    return true;
}

bool RotatingWriter::finishFile()
{
    if (!fileOpen)
        return true;
    fileOpen = false;
    const bool fine = inner->finish();
    if (content > 0)
        files.add({FileEvent::Closed, path, format.fileOverhead + content});
    return fine || fail(inner->error());
}

bool RotatingWriter::finish()
{
    const bool fine = finishFile();
    return fine && firstError == 0;
}

int RotatingWriter::error() const
{
    if (firstError != 0)
        return firstError;
    return inner ? inner->error() : 0;
}

void RotatingWriter::removeIfUnwritten()
{
    if (inner && content == 0)
        inner->removeIfUnwritten();
}

} // namespace halvorn
