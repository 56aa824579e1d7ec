/*
 * Deletes old files of a recording to keep its limits on age, number and free space. Both the
 * regular pass and the one after a failed write go through deleteOldest, which lists the files
 * afresh, leaves out the one being written and asks a condition before each deletion. The
 * RecordingNames object is held by reference and must outlive this one.
 */
#include "record/retention.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace halvorn {

Retention::Retention(const RecordingNames &names, RetentionSettings settings,
                     std::function<void(const Removal &)> told)
    : names(names), rules(settings), told(std::move(told))
{
}

std::optional<std::uint64_t> Retention::FreeBytes(const std::string &path)
{
    struct statvfs info;
    if (statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool Retention::remove(const RecordingFile &file, RetentionRule rule)
{
    if (unlink(file.path.c_str()) != 0)
        return false;
    // Only now can the file's folder be empty, so this has to follow the unlink.
    names.removeEmptyFolders(file.path);
    if (told)
        told({file.path, file.size, rule});
    return true;
}

std::size_t
Retention::deleteOldest(const std::string &current, RetentionRule rule,
                        const std::function<bool(const RecordingFile &, std::size_t left)> &wanted)
{
    std::vector<RecordingFile> files = names.existing();
    // Paths are compared as text, so current must be spelled as the pattern spells it.
    std::erase_if(files, [&current](const RecordingFile &file) { return file.path == current; });
    std::size_t removed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // left includes this file. The first refusal ends the pass, which suits conditions that
        // hold for the oldest files first. A file that cannot be deleted is passed over, and left
        // still goes down.
        if (!wanted(files[i], files.size() - i))
            break;
        if (remove(files[i], rule))
            ++removed;
    }
    return removed;
}

void Retention::apply(const std::string &current, WallClock::time_point now)
{
    if (rules.keepFor) {
        const std::int64_t oldest = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        (now - *rules.keepFor).time_since_epoch())
                                        .count();
        deleteOldest(
            current, RetentionRule::KeepFor,
            [oldest](const RecordingFile &file, std::size_t) { return file.modifiedNs < oldest; });
    }
    if (rules.keep) {
        // The file being written is one of the newest.
        const std::size_t others = *rules.keep > 0 ? *rules.keep - 1 : 0;
        // With keep 3, others is 2: five other files give left 5, 4, 3, which are deleted, and 2
        // stops.
        deleteOldest(current, RetentionRule::Keep,
                     [others](const RecordingFile &, std::size_t left) { return left > others; });
    }
    if (rules.keepFree) {
        const std::uint64_t wanted = *rules.keepFree;
        deleteOldest(current, RetentionRule::KeepFree,
                     [&current, wanted](const RecordingFile &, std::size_t) {
                         // Measured again before each file, as every deletion may change it; an
                         // unknown figure deletes nothing.
                         const std::optional<std::uint64_t> free = FreeBytes(current);
                         return free && *free < wanted;
                     });
    }
}

bool Retention::makeRoom(const std::string &current)
{
    if (!rules.keepFree)
        return false;
    const std::uint64_t wanted = *rules.keepFree;
    bool first = true;
    const std::size_t removed =
        deleteOldest(current, RetentionRule::KeepFree, [&](const RecordingFile &, std::size_t) {
            // The write that failed needs room whatever the figures say (a quota, reserved blocks).
            if (first) {
                first = false;
                return true;
            }
            const std::optional<std::uint64_t> free = FreeBytes(current);
            return free && *free < wanted;
        });
    // True means something was deleted, not that the wanted space was reached.
    return removed > 0;
}

} // namespace halvorn
