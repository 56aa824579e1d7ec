#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <functional>
#include <string>

namespace halvorn {

// The file a capture writes. Opened and finished by the thread that runs the capture; written
// only by its writing thread in between (the threads' start and join hand it over).
// Whether opening path would replace data: it is a regular file or a block device (not a pipe,
// a terminal or /dev/null), as DumpFile::open without replace refuses.
bool PathHoldsData(const std::string &path);

class DumpFile
{
public:
    DumpFile() = default;
    ~DumpFile();
    DumpFile(const DumpFile &) = delete;
    DumpFile &operator=(const DumpFile &) = delete;

    // Opens the file at path for writing. A missing file is created, exclusively, so a file that
    // appears meanwhile is never emptied unasked; a dangling symbolic link is followed, as
    // writing through it would. Without replace, a file that holds data (a regular file or a
    // block device) is refused with EEXIST; a pipe or a character device is written as it is.
    // With replace, an existing regular file is the one written: it keeps its contents until
    // the first write empties it, and its owner, permissions and links throughout. False when
    // the file cannot be opened; see error().
    bool open(const std::string &path, bool replace);
    // Writes to an already open descriptor that the capture does not own (standard output).
    void useDescriptor(int descriptor);

    // Called on the writing thread when a write meets a full disk (ENOSPC, EDQUOT): true once
    // room was made, and the write goes on from where it stopped; false (or none set) makes it a
    // failure.
    void setRoomMaker(std::function<bool()> makeRoom) { roomMaker = std::move(makeRoom); }

    // Appends the parts whole. False (with error() set) when the bytes could not all be written.
    bool write(const iovec *parts, int count);

    // Puts what was written on the storage device (and the name of a file it created) and
    // closes the file. False when any of that fails.
    bool finish();
    // After finish: removes the file if this capture created it, never wrote to it, and the
    // path still names it. A file that existed before is left untouched, and so is anything
    // that is not a regular file (a pipe or a device named as the dump).
    void removeIfUnwritten();

    // The errno of the first failure, 0 if none.
    int error() const { return firstError; }

private:
    bool fail(int error);
    bool isThisFile(const std::string &name, bool followLinks) const;

    int descriptor = -1;
    bool owned = false;
    bool regular = false;
    bool written = false;
    // An existing file opened to be replaced: emptied by the first write.
    bool emptyOnFirstWrite = false;
    bool created = false;
    int firstError = 0;
    std::function<bool()> roomMaker;
    std::string path;
    // Where the created file's name is: the path itself, or the target of a dangling link.
    std::string createdPath;
    // The opened file, to tell it from whatever else the path may name later.
    dev_t device = 0;
    ino_t inode = 0;
};

} // namespace halvorn
