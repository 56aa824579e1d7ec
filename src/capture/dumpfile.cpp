#include "capture/dumpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace halvorn {

namespace {

// Where a kept file really is, so that a link to it is replaced at its target, as writing
// through the link would have done.
std::string ResolvedPath(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string TemporaryBeside(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Hidden, so a half-made recording does not look like a dump.
    return folder + "." + name + ".XXXXXX";
}

} // namespace

DumpFile::~DumpFile()
{
    if (owned && descriptor != -1)
        close(descriptor);
}

bool DumpFile::open(const std::string &dumpPath, bool keepExisting)
{
    path = dumpPath;
    owned = true;
    struct stat existing;
    if (keepExisting && stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        // The old file must stay writable by us, as it would have to be to be overwritten.
        if (access(path.c_str(), W_OK) != 0)
            return fail(errno);
        path = ResolvedPath(path);
        std::string temporary = TemporaryBeside(path);
        std::vector<char> name(temporary.begin(), temporary.end());
        name.push_back('\0');
        descriptor = mkostemp(name.data(), O_CLOEXEC);
        if (descriptor == -1)
            return fail(errno);
        pendingPath.assign(name.data());
        // The recording takes the place of the old file, so it gets the old file's permissions.
        (void)fchmod(descriptor, existing.st_mode & 07777);
        regular = true;
        return true;
    }
    // A pipe or device named as the dump must not hold up the window until someone reads it.
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (descriptor == -1)
        return fail(errno);
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1)
        (void)fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    struct stat opened;
    regular = fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode);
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
    if (!pendingPath.empty()) {
        // The first bytes of the new recording: now it replaces the kept file, in one step.
        if (rename(pendingPath.c_str(), path.c_str()) != 0)
            return fail(errno);
        pendingPath.clear();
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
    return fine && firstError == 0;
}

void DumpFile::removeIfUnwritten()
{
    if (written || !owned)
        return;
    if (!pendingPath.empty()) {
        unlink(pendingPath.c_str());
        pendingPath.clear();
    } else if (regular) {
        unlink(path.c_str());
    }
}

} // namespace halvorn
