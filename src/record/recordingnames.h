#pragma once

// Which files on disk belong to a recording that is cut into files: the names its pattern can
// make, in every folder the pattern can name, whichever run made them. Retention deletes only
// these, so a file the pattern cannot produce is never touched.

#include "record/rotation.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvorn {

// One file of a recording as found on disk.
struct RecordingFile
{
    std::string path;
    std::uint64_t size = 0;
    // Its last modification: when its last datagram was written.
    std::int64_t modifiedNs = 0;
};

class RecordingNames
{
public:
    // pattern as the user gave it; cutting as for PlainFileName.
    RecordingNames(const std::string &pattern, bool cutting);

    // The name of a file opened at when, before any number (PlainFileName).
    std::string plainName(WallClock::time_point when) const;

    // Whether the pattern can make this path: each part of it read back with strptime and
    // written again with strftime gives the same text (so "1" is not taken for %m's "01", nor
    // "2026-13" for "%Y-%m"), the file's own name plain or numbered (NumberedName). The path is
    // compared as the pattern spells it (relative stays relative).
    bool recognises(const std::string &path) const;

    // Every regular file of the recording that exists now, oldest first: by modification time,
    // then by name. Symbolic links, folders and anything else are never listed.
    std::vector<RecordingFile> existing() const;

    // The highest number (NumberedName) among existing files of this plain name; 0 when none
    // exists.
    std::uint64_t highestNumber(const std::string &plain) const;

    // Creates the folders of path that the pattern names (from its first folder with a
    // conversion down), as needed. 0, or the errno of the failure.
    int makeFolders(const std::string &path) const;

    // After path was deleted: removes the folders the pattern named for it, from the deepest up,
    // while they are empty. The folders the pattern names literally above them stay.
    void removeEmptyFolders(const std::string &path) const;

private:
    void collect(const std::string &folder, std::size_t part,
                 std::vector<RecordingFile> &found) const;

    // The pattern with the time stamp a conversion-less name gets when cut, as strftime reads it.
    std::string format;
    // Its parts between slashes; an absolute pattern starts with an empty part.
    std::vector<std::string> parts;
    // How many leading parts hold no conversion: the folder every file lies below.
    std::size_t fixedParts = 0;
};

// Whether strftime(format) can give text: read back with strptime, written again, the same.
bool FormatCanMake(const std::string &format, const std::string &text);

} // namespace halvorn
