#include "record/rotatingwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvorn {

namespace {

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

namespace {

RetentionSettings RetentionOf(const RotationSettings &settings)
{
    RetentionSettings retention;
    if (settings.cutting()) {
        retention.keep = settings.keep;
        retention.keepFree = settings.keepFree;
        retention.keepFor = settings.keepFor;
    }
    return retention;
}

// A name that appears between choosing it and creating it goes to the next number; a few rounds
// are plenty against anything but a writer racing this one on purpose.
constexpr int NameRounds = 16;

} // namespace

RotatingWriter::RotatingWriter(RotationSettings settings, FileFormat format)
    : settings(std::move(settings)), format(std::move(format)),
      names(this->settings.pattern, this->settings.cutting()),
      retention(names, RetentionOf(this->settings), [this](const Removal &removal) {
          files.add({FileEvent::Removed, removal.path, removal.size, removal.rule});
      })
{
}

std::string RotatingWriter::nextName(WallClock::time_point when)
{
    const std::string plain = names.plainName(when);
    std::uint64_t number = 1;
    if (plain == lastPlain) {
        number = lastNumber + 1;
    } else if (!lastNamedAt || when < *lastNamedAt || lastPlain.empty()) {
        // Earlier runs may have used this name period (a restart), and so may this one before the
        // clock was put back: go on after the highest number there.
        number = names.highestNumber(plain) + 1;
    }
    lastPlain = plain;
    lastNumber = number;
    lastNamedAt = when;
    return NumberedName(plain, number);
}

const std::string &RotatingWriter::nameFirstFile(WallClock::time_point now)
{
    firstFileTime = now;
    // A single file is called exactly what it was given, percent signs and all.
    path = settings.cutting() ? nextName(now) : settings.pattern;
    return path;
}

bool RotatingWriter::openFirstFile(bool keepExisting)
{
    if (!settings.cutting())
        return openFile(path, keepExisting);
    for (int round = 0;; ++round) {
        if (openInFolders(path))
            break;
        if (roomMade())
            continue;
        if (error() != EEXIST || round + 1 == NameRounds)
            return false;
        firstError = 0;
        path = nextName(firstFileTime);
    }
    // The rules wait for the first datagram (write): a run that never gets one leaves no file, so
    // it must not take one of the recording's older files for it.
    firstRetentionDue = true;
    if (settings.every)
        nextCut = NextCutTime(firstFileTime, *settings.every);
    return true;
}

bool RotatingWriter::openNext(WallClock::time_point when)
{
    std::string next = nextName(when);
    for (int round = 0; round < NameRounds; ++round) {
        if (openInFolders(next)) {
            retention.apply(next, when);
            nextRetention = std::chrono::steady_clock::now() + RetentionCheck;
            return true;
        }
        if (roomMade())
            continue;
        if (error() != EEXIST)
            return false;
        firstError = 0;
        next = nextName(when);
    }
    return fail(EEXIST);
}

bool RotatingWriter::openInFolders(const std::string &name)
{
    if (const int error = names.makeFolders(name); error != 0)
        return fail(error);
    return openFile(name, false);
}

bool RotatingWriter::roomMade()
{
    const int error = firstError;
    if ((error != ENOSPC && error != EDQUOT) || !settings.keepFree || !retention.makeRoom(path))
        return false;
    firstError = 0;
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
    if (firstRetentionDue && !batch.empty()) {
        firstRetentionDue = false;
        retention.apply(path, WallClock::now());
        nextRetention = std::chrono::steady_clock::now() + RetentionCheck;
    } else {
        applyRetentionIfDue();
    }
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

void RotatingWriter::applyRetentionIfDue()
{
    // Until the first datagram no rule applies: a run that receives nothing deletes nothing.
    if (firstRetentionDue || !settings.cutting() || !(settings.keepFor || settings.keepFree))
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextRetention) {
        retention.apply(path, WallClock::now());
        nextRetention = now + RetentionCheck;
    }
}

void RotatingWriter::idle()
{
    if (fileOpen)
        applyRetentionIfDue();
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
    if (!finishFile() || !openNext(when))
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
    // A full disk makes room from the recording's oldest files, when a rule allows it.
    if (settings.cutting() && settings.keepFree)
        opened->setRoomMaker([this] { return retention.makeRoom(path); });
    inner.reset();
    file = std::move(opened);
    inner = format.makeWriter(*file);
    path = name;
    content = 0;
    fileOpen = true;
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
