#include "record/dumpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace halvorn {

namespace {

// As many links as the system itself follows in one path.
constexpr int MaxLinkHops = 40;
// Rounds for a file that appears or vanishes while it is being opened.
constexpr int OpenRounds = 3;

std::string FolderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a symbolic link points, relative targets taken from the link's folder. Empty on failure.
std::string LinkTarget(const std::string &link)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        if (length >= 0)
            errno = ENAMETOOLONG;
        return {};
    }
    const std::string text(target, static_cast<std::size_t>(length));
    if (text.front() == '/' || link.find('/') == std::string::npos)
        return text;
    return FolderOf(link) + "/" + text;
}

// The system refuses to follow a link that a stranger left in a shared sticky folder (such as
// /tmp, with fs.protected_symlinks); following one by hand must refuse it too.
bool MayFollow(const std::string &link, const struct stat &linkInfo)
{
    struct stat folder;
    if (stat(FolderOf(link).c_str(), &folder) != 0)
        return false;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || linkInfo.st_uid == geteuid() || linkInfo.st_uid == folder.st_uid;
}

// Creates the file exclusively, so nothing that exists is ever emptied here. A dangling link is
// followed and its target created. Returns the descriptor (or -1 with errno) and, in createdAt,
// the name that was created.
int CreateExclusively(const std::string &path, std::string &createdAt)
{
    std::string name = path;
    for (int hop = 0; hop <= MaxLinkHops; ++hop) {
        // A pipe or device named as the dump must not hold up the window until someone reads
        // it; the flag is cleared once open.
        const int created =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
        if (created != -1) {
            createdAt = name;
            return created;
        }
        if (errno != EEXIST)
            return -1;
        struct stat info;
        if (stat(name.c_str(), &info) == 0) {
            errno = S_ISDIR(info.st_mode) ? EISDIR : EEXIST;
            return -1;
        }
        if (lstat(name.c_str(), &info) != 0)
            continue; // gone again meanwhile: try once more
        if (!S_ISLNK(info.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        if (!MayFollow(name, info)) {
            errno = EACCES;
            return -1;
        }
        name = LinkTarget(name);
        if (name.empty())
            return -1;
    }
    errno = ELOOP;
    return -1;
}

// Regular files and block devices hold data that writing would replace; pipes and character
// devices (a terminal, /dev/null) hold none.
bool HoldsData(const struct stat &info)
{
    return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

} // namespace

bool PathHoldsData(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && HoldsData(info);
}

DumpFile::~DumpFile()
{
    if (owned && descriptor != -1)
        close(descriptor);
}

bool DumpFile::open(const std::string &dumpPath, bool replace)
{
    path = dumpPath;
    owned = true;
    for (int round = 0; round < OpenRounds && descriptor == -1; ++round) {
        // What is there already is opened as it is: written in place, it keeps its owner, its
        // permissions and its links, and needs no right to the folder. Never truncated here.
        descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor != -1)
            break;
        if (errno != ENOENT)
            return fail(errno);
        descriptor = CreateExclusively(path, createdPath);
        if (descriptor != -1) {
            created = true;
            break;
        }
        // EEXIST: something appeared since the first try; it is opened in the next round.
        if (errno != EEXIST)
            return fail(errno);
    }
    if (descriptor == -1)
        return fail(EEXIST);

    struct stat opened;
    if (fstat(descriptor, &opened) != 0) {
        const int error = errno;
        close(descriptor);
        descriptor = -1;
        return fail(error);
    }
    if (!created && !replace && HoldsData(opened)) {
        close(descriptor);
        descriptor = -1;
        return fail(EEXIST);
    }
    device = opened.st_dev;
    inode = opened.st_ino;
    regular = S_ISREG(opened.st_mode);
    // The old recording stays whole until this capture has something to put in its place.
    emptyOnFirstWrite = regular && !created;
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1)
        (void)fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

void DumpFile::useDescriptor(int existingDescriptor)
{
    descriptor = existingDescriptor;
    owned = false;
    struct stat opened;
    regular = fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode);
}

bool DumpFile::fail(int error)
{
    if (firstError == 0)
        firstError = error;
    return false;
}

bool DumpFile::write(const iovec *parts, int count)
{
    if (descriptor == -1)
        return fail(EBADF);
    if (emptyOnFirstWrite) {
        // The first bytes of the new recording: only now does the old one give way.
        if (ftruncate(descriptor, 0) != 0)
            return fail(errno);
        emptyOnFirstWrite = false;
    }
    written = true;
    std::vector<iovec> rest(parts, parts + count);
    std::size_t first = 0;
    while (first < rest.size()) {
        const ssize_t done =
            writev(descriptor, rest.data() + first, static_cast<int>(rest.size() - first));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            // What was written so far stays; the rest follows once there is room for it.
            if ((errno == ENOSPC || errno == EDQUOT) && roomMaker && roomMaker())
                continue;
            return fail(errno);
        }
        if (done == 0)
            return fail(EIO);
        // A short write (a nearly full disk, a signal): go on from where it stopped.
        std::size_t left = static_cast<std::size_t>(done);
        while (first < rest.size() && left >= rest[first].iov_len)
            left -= rest[first++].iov_len;
        if (first < rest.size()) {
            rest[first].iov_base = static_cast<char *>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
    return true;
}

bool DumpFile::finish()
{
    if (descriptor == -1)
        return firstError == 0;
    bool fine = true;
    // Pipes and terminals cannot be synced, and need not be.
    if (written && regular && fdatasync(descriptor) != 0)
        fine = fail(errno);
    if (owned && close(descriptor) != 0)
        fine = fail(errno);
    descriptor = -1;
    if (fine && created && written) {
        // A new file survives a crash only once the folder that names it is on the device too.
        const int folder =
            ::open(FolderOf(createdPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A folder that cannot be read cannot be opened to sync; the file's own sync must do.
        if (folder != -1) {
            if (fsync(folder) != 0 && errno != EINVAL)
                fine = fail(errno);
            close(folder);
        }
    }
    return fine && firstError == 0;
}

bool DumpFile::isThisFile(const std::string &name, bool followLinks) const
{
    struct stat info;
    const int result = followLinks ? stat(name.c_str(), &info) : lstat(name.c_str(), &info);
    return result == 0 && info.st_dev == device && info.st_ino == inode;
}

void DumpFile::removeIfUnwritten()
{
    if (written || !owned || !created)
        return;
    // Only while the dump path still leads to the file created here, and that name is its own.
    if (isThisFile(path, true) && isThisFile(createdPath, false))
        unlink(createdPath.c_str());
}

} // namespace halvorn
