#pragma once

// What of a recording cut into files is kept: the newest N files, the files younger than an age,
// and enough free space on the file system. Runs on the writing thread, between two writes; only
// files the recording's pattern can make are ever deleted (RecordingNames), and never the one
// being written.

#include "record/recordingnames.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvorn {

// The rule that deleted a file.
enum class RetentionRule
{
    Keep,     // --keep: beyond the newest N
    KeepFree, // --keep-free: to leave room on the file system
    KeepFor,  // --keep-for: older than the age
};

struct RetentionSettings
{
    // The newest this many files of the recording stay, the one being written included.
    std::optional<unsigned> keep;
    // This many bytes stay free on the file system of the file being written.
    std::optional<std::uint64_t> keepFree;
    // A file whose last datagram is older than this is deleted.
    std::optional<std::chrono::seconds> keepFor;

    bool any() const { return keep || keepFree || keepFor; }
};

// One deleted file.
struct Removal
{
    std::string path;
    std::uint64_t size = 0;
    RetentionRule rule = RetentionRule::Keep;
};

class Retention
{
public:
    // told hears of each file deleted, at once, on the writing thread.
    Retention(const RecordingNames &names, RetentionSettings settings,
              std::function<void(const Removal &)> told);

    // Applies every rule, with current the file being written and now the wall clock.
    void apply(const std::string &current, WallClock::time_point now);
    // A write to current met a full disk: deletes the oldest files until the free space rule is
    // met again, and at least one. False when there is no free space rule or nothing is left to
    // delete: the write cannot succeed.
    bool makeRoom(const std::string &current);

    const RetentionSettings &settings() const { return rules; }

    // Bytes free to an unprivileged writer on the file system of path; nothing if unknown.
    static std::optional<std::uint64_t> FreeBytes(const std::string &path);

private:
    // Deletes the oldest of the recording's files but current while wanted() says so.
    std::size_t
    deleteOldest(const std::string &current, RetentionRule rule,
                 const std::function<bool(const RecordingFile &, std::size_t left)> &wanted);
    bool remove(const RecordingFile &file, RetentionRule rule);

    const RecordingNames &names;
    RetentionSettings rules;
    std::function<void(const Removal &)> told;
};

} // namespace halvorn
