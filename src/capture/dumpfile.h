#pragma once

#include <sys/uio.h>

#include <string>

namespace halvorn {

// The file a capture writes. Opened and finished by the thread that runs the capture; written
// only by its writing thread in between (the threads' start and join hand it over).
class DumpFile
{
public:
    DumpFile() = default;
    ~DumpFile();
    DumpFile(const DumpFile &) = delete;
    DumpFile &operator=(const DumpFile &) = delete;

    // Creates (or empties) the file at path. With keepExisting, an existing regular file stays
    // exactly as it is until the first write: the recording goes to a new file beside it, which
    // takes its place at that moment. False when the file cannot be created; see error().
    bool open(const std::string &path, bool keepExisting);
    // Writes to an already open descriptor that the capture does not own (standard output).
    void useDescriptor(int descriptor);

    // Appends the parts whole. False (with error() set) when the bytes could not all be written.
    bool write(const iovec *parts, int count);

    // Puts what was written on the storage device and closes the file. False when either fails.
    bool finish();
    // After finish: removes the file if this capture created it and never wrote to it. A file
    // that was kept (keepExisting) is left untouched, and so is anything that is not a regular
    // file (a pipe or a device named as the dump).
    void removeIfUnwritten();

    // The errno of the first failure, 0 if none.
    int error() const { return firstError; }

private:
    bool fail(int error);

    int descriptor = -1;
    bool owned = false;
    bool regular = false;
    bool written = false;
    int firstError = 0;
    std::string path;
    // Set while the recording waits beside a kept file; empty once it has taken its place.
    std::string pendingPath;
};

} // namespace halvorn
