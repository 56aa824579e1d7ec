#pragma once

// A recording cut into files by time or size. The files are opened, finished and deleted by the
// capture's writing thread, between two datagrams, so receiving never waits for any of it (the
// recording buffer rides out a slow sync).

#include "record/datagramwriter.h"
#include "record/dumpfile.h"
#include "record/recordingnames.h"
#include "record/retention.h"
#include "record/rotation.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// What goes into each file: a writer for one open file (a format's header, if it has one, goes
// at the start of every file it writes), and the bytes the format adds, which --rotate-size
// counts with the payloads.
struct FileFormat
{
    std::function<std::unique_ptr<DatagramWriter>(DumpFile &file)> makeWriter;
    // Before the first datagram of each file.
    std::uint64_t fileOverhead = 0;
    // Around each datagram's payload: an IPv4 one, an IPv6 one (a pcap record's IPv6 header is
    // longer).
    std::uint64_t datagramOverhead = 0;
    std::uint64_t datagramOverheadIpv6 = 0;
};

// The payloads back to back (RawWriter).
FileFormat RawFormat();

// How a recording is cut.
struct RotationSettings
{
    // The file's name as given; with cuts, strftime conversions in it are expanded for each file.
    std::string pattern;
    // A new file at each multiple of this on the local clock (NextCutTime).
    std::optional<std::chrono::seconds> every;
    // A new file before one would grow past this many bytes (a single datagram larger than it
    // still gets a file of its own: datagrams are never split).
    std::optional<std::uint64_t> maxSize;
    // What is kept of the recording (RetentionSettings): applied to every file its pattern can
    // make, whichever run made it, as each file is opened (the first once its first datagram
    // comes) and every RetentionCheck meanwhile.
    std::optional<unsigned> keep;
    std::optional<std::uint64_t> keepFree;
    std::optional<std::chrono::seconds> keepFor;
    // Without cuts: an existing file is replaced (the caller agreed; see openFirstFile). With
    // cuts a name that is taken is never replaced: the file gets the next number instead.
    bool overwrite = false;

    bool cutting() const { return every.has_value() || maxSize.has_value(); }
};

// What happened to one of the recording's files.
struct FileEvent
{
    enum Kind
    {
        Closed,  // finished: synced and closed, holding size bytes
        Removed, // deleted by rule, having held size bytes
    };
    Kind kind;
    std::string path;
    std::uint64_t size = 0;
    RetentionRule rule = RetentionRule::Keep;
};

// How often the age and free space rules are looked at between two files.
inline constexpr std::chrono::seconds RetentionCheck{10};

// What the writing thread tells the others about the files: the one being written and what
// became of the others. Every member may be called from any thread.
class FileProgress
{
public:
    std::string current() const;
    // The events since the last call, oldest first.
    std::vector<FileEvent> takeEvents();

    void setCurrent(const std::string &path);
    void add(FileEvent event);

private:
    mutable std::mutex mutex;
    std::string currentPath;
    std::vector<FileEvent> events;
};

class RotatingWriter : public DatagramWriter
{
public:
    RotatingWriter(RotationSettings settings, FileFormat format);

    // Names the first file for a run that starts at now: the next free name (NumberedName) when
    // the recording is cut, the name as given otherwise; a caller may check it before opening it.
    const std::string &nameFirstFile(WallClock::time_point now);
    // Creates the first file, before the capture starts, and its folders when the pattern names
    // them; false (error() set) when it cannot be. Without cuts and with keepExisting an existing
    // file of its name stays as it is until the first datagram (DumpFile::open).
    bool openFirstFile(bool keepExisting);
    // Whether the first file's name holds data that opening it would replace (PathHoldsData);
    // a recording cut into files never replaces one, it takes the next free name.
    bool firstFileHoldsData() const { return !settings.cutting() && PathHoldsData(path); }

    bool write(std::span<const Datagram> batch) override;
    bool finish() override;
    int error() const override;
    // After finish: removes the last file when it never got a datagram (only the first file can
    // be such: every later one is opened for the datagram that starts it).
    void removeIfUnwritten() override;
    // The age and free-space rules, every RetentionCheck while the stream is silent as well.
    void idle() override;

    FileProgress &progress() { return files; }

private:
    bool fail(int error);
    bool writePart(std::span<const Datagram> part);
    // Applies the rules once RetentionCheck has passed since they were last applied.
    void applyRetentionIfDue();
    // Ends the current file and starts the next for a datagram received at `when`.
    bool cut(WallClock::time_point when);
    // The next free name for a file opened at when; never one this recording had before.
    std::string nextName(WallClock::time_point when);
    // Opens a file of a cut recording under the next free name, its folders made first.
    bool openNext(WallClock::time_point when);
    bool openFile(const std::string &path, bool replace);
    // Makes the folders a name needs, then opens it as a new file.
    bool openInFolders(const std::string &name);
    // A new file or folder that met a full disk (no inode, no block for its entry) makes room as
    // a full write does, so that a disk filled by others between two writes does not end the
    // recording; false for any other fault, or once nothing of the recording is left to delete.
    bool roomMade();
    bool finishFile();
    std::uint64_t bytesFor(const Datagram &datagram) const;

    RotationSettings settings;
    FileFormat format;
    FileProgress files;
    RecordingNames names;
    Retention retention;

    std::string path;
    WallClock::time_point firstFileTime;
    std::unique_ptr<DumpFile> file;
    std::unique_ptr<DatagramWriter> inner;
    // What the current file holds beyond its format's header.
    std::uint64_t content = 0;
    std::optional<WallClock::time_point> nextCut;
    // The plain name last given out and its number, so a name is never given twice, even after
    // retention freed it.
    std::string lastPlain;
    std::uint64_t lastNumber = 0;
    std::optional<WallClock::time_point> lastNamedAt;
    std::chrono::steady_clock::time_point nextRetention{};
    // The first file's retention waits for its first datagram.
    bool firstRetentionDue = false;
    bool fileOpen = false;
    int firstError = 0;
};

} // namespace halvorn
