/*
 * Maps between a recording's name pattern and the files on disk. The constructor splits the
 * pattern at its slashes and counts the leading folders without a time conversion; the walk for
 * existing files starts below them, and making or removing folders leaves them alone. The walk
 * goes down one pattern part at a time, skipping folders whose names do not fit, and checks each
 * file's whole path again at the end. Nothing read from disk is kept between calls, so each answer
 * reflects the folders as they are at that moment.
 */
#include "record/recordingnames.h"
#include "net/wallclock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace halvorn {

namespace {

// Gives one part more than there are slashes, empty ones included: "/a/b" becomes "", "a", "b".
std::vector<std::string> SplitPath(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // Without a further slash the length is far too large, and substr cuts it off at the end
        // of the path.
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

std::string JoinPath(const std::vector<std::string> &parts, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            path += '/';
        path += parts[i];
    }
    // An absolute path's first part is empty: "/" alone is the root.
    return count == 1 && parts[0].empty() ? std::string("/") : path;
}

// An empty folder is the working directory and adds nothing, so a relative pattern gives relative
// paths. The root's slash is not doubled: "//x" would split into three parts, "/x" into two, and
// recognises compares the number of parts.
std::string Child(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string FolderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// strftime into a string; empty when the text would be empty or too long for a name.
std::string Format(const std::string &format, const tm &fields)
{
    char text[4096];
    // When the text does not fit, strftime returns 0 and the buffer's contents are unspecified, so
    // only the returned length decides what is read.
    const std::size_t length = strftime(text, sizeof text, format.c_str(), &fields);
    return std::string(text, length);
}

struct FolderCloser
{
    void operator()(DIR *folder) const { closedir(folder); }
};

// The entries of a folder, without "." and ".."; none when it cannot be read.
std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    const std::unique_ptr<DIR, FolderCloser> listing(
        opendir(folder.empty() ? "." : folder.c_str()));
    if (!listing)
        return names;
    while (const dirent *entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

} // namespace

bool FormatCanMake(const std::string &format, const std::string &text)
{
    if (!HasTimeConversion(format))
        return Format(format, tm{}) == text;
    tm fields{};
    const char *end = strptime(text.c_str(), format.c_str(), &fields);
    // strptime stops where the format ends: "2026-01x" read with "%Y-%m" leaves "x", which must
    // not pass.
    if (end == nullptr || *end != '\0')
        return false;
    return Format(format, fields) == text;
}

RecordingNames::RecordingNames(const std::string &pattern, bool cutting)
    : format(cutting && !HasTimeConversion(pattern) ? BeforeExtension(pattern, "-%Y%m%d-%H%M%S")
                                                    : pattern),
      parts(SplitPath(format))
{
    // The last part is never counted, even without a conversion, so the varying part always holds
    // at least the file's own name. "rec/%Y/a-%H.ts" gives 1.
    while (fixedParts + 1 < parts.size() && !HasTimeConversion(parts[fixedParts]))
        ++fixedParts;
}

std::string RecordingNames::plainName(WallClock::time_point when) const
{
    return ExpandTimeConversions(format, when);
}

bool RecordingNames::recognises(const std::string &path) const
{
    const std::vector<std::string> given = SplitPath(path);
    if (given.size() != parts.size())
        return false;
    for (std::size_t i = 0; i < fixedParts; ++i)
        if (!FormatCanMake(parts[i], given[i]))
            return false;
    // The varying part read back as a whole, so a field repeated in a folder and in the name
    // must agree; the file's own name plain or numbered.
    std::vector<std::string> varying(given.begin() + static_cast<std::ptrdiff_t>(fixedParts),
                                     given.end());
    std::vector<std::string> formatParts(parts.begin() + static_cast<std::ptrdiff_t>(fixedParts),
                                         parts.end());
    // With "%Y/%Y%m", "2025/202601" reads back as 2026 and is written as "2026/202601", so it is
    // refused although each part alone would fit.
    const std::string varyingFormat = JoinPath(formatParts, formatParts.size());
    if (FormatCanMake(varyingFormat, JoinPath(varying, varying.size())))
        return true;
    // Tried only after the plain reading failed, so a name the pattern makes by itself is never
    // taken apart. A number of 0 or 1 is refused.
    const NameNumber split = SplitNumber(varying.back());
    if (split.number < 2)
        return false;
    varying.back() = split.plain;
    return FormatCanMake(varyingFormat, JoinPath(varying, varying.size()));
}

// part is the index of the pattern part that the entries of folder are held against; each level
// down adds one, until the last part names files.
void RecordingNames::collect(const std::string &folder, std::size_t part,
                             std::vector<RecordingFile> &found) const
{
    const bool last = part + 1 == parts.size();
    // A literal folder below a varying one, as "raw" in "%Y/raw/%H.ts", has one possible name, so
    // it is entered without listing its parent.
    if (!last && !HasTimeConversion(parts[part])) {
        collect(Child(folder, Format(parts[part], tm{})), part + 1, found);
        return;
    }
    for (const std::string &name : Entries(folder)) {
        const std::string path = Child(folder, name);
        struct stat info;
        // An entry may vanish between the listing and this call; it is skipped. lstat does not
        // follow links, so a link to a folder is not entered either.
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (!last) {
            if (S_ISDIR(info.st_mode) && FormatCanMake(parts[part], name))
                collect(path, part + 1, found);
            continue;
        }
        // The checks on the way down looked at one part each; only recognises sees whether the
        // parts agree.
        if (S_ISREG(info.st_mode) && recognises(path))
            found.push_back({path, static_cast<std::uint64_t>(info.st_size), NsOf(info.st_mtim)});
    }
}

std::vector<RecordingFile> RecordingNames::existing() const
{
    std::vector<RecordingFile> found;
    collect(fixedParts == 0 ? std::string() : JoinPath(parts, fixedParts), fixedParts, found);
    std::sort(found.begin(), found.end(), [](const RecordingFile &a, const RecordingFile &b) {
        // Equal times fall back to the path, so the order does not depend on how the folder lists
        // its entries.
        return a.modifiedNs != b.modifiedNs ? a.modifiedNs < b.modifiedNs : a.path < b.path;
    });
    return found;
}

std::uint64_t RecordingNames::highestNumber(const std::string &plain) const
{
    const std::string folder = FolderOf(plain);
    const std::string plainName = NameOf(plain);
    std::uint64_t highest = 0;
    for (const std::string &name : Entries(folder)) {
        const NameNumber split = SplitNumber(name);
        // A plain name that itself looks numbered splits into something shorter and misses this
        // test; the second one counts it as 1. Only names are compared, so a folder or link of
        // that name counts too.
        if (split.plain == plainName)
            highest = std::max(highest, split.number);
        else if (name == plainName)
            highest = std::max<std::uint64_t>(highest, 1);
    }
    return highest;
}

int RecordingNames::makeFolders(const std::string &path) const
{
    const std::vector<std::string> given = SplitPath(path);
    // For "rec/%Y/%m/a.ts" this makes "rec/2026", then "rec/2026/01". A missing "rec" is not
    // created: mkdir fails and its errno is returned.
    for (std::size_t count = std::max<std::size_t>(fixedParts + 1, 1); count < given.size();
         ++count) {
        const std::string folder = JoinPath(given, count);
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

void RecordingNames::removeEmptyFolders(const std::string &path) const
{
    // SplitPath returns at least one part, so the size less one below cannot wrap around.
    const std::vector<std::string> given = SplitPath(path);
    // rmdir removes a folder only while it is empty: anything put there stays, and so does
    // the folder.
    for (std::size_t count = given.size() - 1; count > fixedParts; --count)
        if (rmdir(JoinPath(given, count).c_str()) != 0)
            return;
}

} // namespace halvorn
