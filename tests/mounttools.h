#pragma once

// File systems of a test's own, for disks that fill up or stop taking writes, and other users for
// the permission cases. They need root; each says why it cannot be had, for QSKIP.
//
// A file system is mounted inside a private mount namespace that a holder process keeps alive;
// the test and the programs it starts reach it through /proc/HOLDER/root, so nothing is mounted
// where the rest of the machine sees it, and it goes away with the holder.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

// The unprivileged user and group the permission cases run as.
inline constexpr uid_t NobodyUid = 65534;
inline constexpr gid_t NobodyGid = 65534;

// Runs in a child between fork and exec (async-signal-safe calls only): becomes nobody.
inline void BecomeNobody()
{
    if (setgroups(0, nullptr) != 0 || setgid(NobodyGid) != 0 || setuid(NobodyUid) != 0)
        _exit(126);
}

// Why the programs named cannot be run here; empty when they all can.
inline QString MissingPrograms(const QStringList &names)
{
    QStringList missing;
    for (const QString &name : names) {
        if (QStandardPaths::findExecutable(name).isEmpty() &&
            QStandardPaths::findExecutable(name,
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                .isEmpty())
            missing << name;
    }
    return missing.isEmpty() ? QString() : QStringLiteral("missing: ") + missing.join(u' ');
}

class PrivateMount
{
public:
    PrivateMount() = default;
    ~PrivateMount()
    {
        // A frozen file system would hold every writer to it forever, the test's own included.
        if (frozen)
            thaw();
        if (holder.state() != QProcess::NotRunning) {
            holder.kill();
            holder.waitForFinished(10000);
        }
    }
    PrivateMount(const PrivateMount &) = delete;
    PrivateMount &operator=(const PrivateMount &) = delete;

    // A tmpfs of sizeBytes: writes past it fail with "No space left on device", and so does
    // making a file or folder once it holds `inodes` of them, its root included (0: the default).
    // Returns why it could not be mounted, or an empty text.
    QString mountFull(qint64 sizeBytes, int inodes = 0)
    {
        QString options = QStringLiteral("size=%1").arg(sizeBytes);
        if (inodes > 0)
            options += QStringLiteral(",nr_inodes=%1").arg(inodes);
        return mount(QStringLiteral("mount -t tmpfs -o %1 tmpfs \"$1\"").arg(options), {});
    }

    // An ext4 image on a loop device, which freeze() can stop taking writes.
    QString mountFreezable()
    {
        if (const QString missing = MissingPrograms({"mkfs.ext4", "fsfreeze"}); !missing.isEmpty())
            return missing;
        if (!QFile::exists(QStringLiteral("/dev/loop-control")))
            return QStringLiteral("no loop devices");
        const QString image = work.filePath(QStringLiteral("disk.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(64 << 20))
            return QStringLiteral("cannot make the disk image");
        file.close();
        QProcess format;
        format.start(QStringLiteral("mkfs.ext4"), {"-q", "-F", image});
        if (!format.waitForFinished(60000) || format.exitCode() != 0)
            return QStringLiteral("mkfs.ext4 failed: ") + format.readAllStandardError();
        return mount(QStringLiteral("mount -o loop \"$2\" \"$1\""), image);
    }

    // The mounted file system's root, as any process on the machine can reach it.
    QString path() const
    {
        return QStringLiteral("/proc/%1/root%2").arg(holder.processId()).arg(point);
    }
    QString filePath(const QString &name) const { return path() + u'/' + name; }

    // Holds every write to the file system until thaw(), as a disk that stops answering would.
    bool freeze()
    {
        frozen = QProcess::execute(QStringLiteral("fsfreeze"), {"-f", path()}) == 0;
        return frozen;
    }
    // Done by a process of its own, as the freezing one would be stuck if it wrote there.
    bool thaw()
    {
        const bool thawed = QProcess::execute(QStringLiteral("fsfreeze"), {"-u", path()}) == 0;
        if (thawed)
            frozen = false;
        return thawed;
    }

private:
    QString mount(const QString &command, const QString &image)
    {
        if (geteuid() != 0)
            return QStringLiteral("needs root");
        if (const QString missing = MissingPrograms({"unshare", "mount"}); !missing.isEmpty())
            return missing;
        if (!work.isValid())
            return QStringLiteral("no temporary folder");
        point = work.filePath(QStringLiteral("mnt"));
        QDir().mkpath(point);
        holder.setProgram(QStringLiteral("unshare"));
        holder.setArguments({"--mount", "--propagation", "private", "sh", "-c",
                             command + QStringLiteral(" && echo mounted && exec sleep 3600"), "sh",
                             point, image});
        holder.start();
        if (!holder.waitForStarted(10000))
            return QStringLiteral("cannot start unshare");
        while (!holder.canReadLine() && holder.waitForReadyRead(10000)) {
        }
        if (holder.readLine().trimmed() != "mounted")
            return QStringLiteral("cannot mount: ") + holder.readAllStandardError();
        return {};
    }

    QTemporaryDir work;
    QProcess holder;
    QString point;
    bool frozen = false;
};
