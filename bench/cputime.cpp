// cputime: runs a command and records the CPU time it used.
//
//   cputime REPORT_FILE COMMAND [ARGS...]
//
// When the command ends, REPORT_FILE gets one line:
//   user=SECONDS sys=SECONDS maxrss_kib=KIB status=exit:N|signal:N
// The figures come from getrusage(RUSAGE_CHILDREN), so the times include every
// descendant the command waited for, not only the command itself; this works
// without GNU time being installed. maxrss_kib is the peak resident size of the
// largest single process among them (the kernel keeps a maximum, not a sum), so
// a receiver started through a shell still reports its own peak.
//
// The command runs in its own process group, and SIGINT, SIGTERM and SIGHUP
// sent to cputime are passed on to that whole group, so a benchmark script can
// stop a receiver (and anything it started) through this wrapper.
// cputime exits with the command's exit status, or 128 + signal number.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile pid_t g_child = 0;

void forward(int sig)
{
    if (g_child > 0)
        kill(-g_child, sig);
}

double seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc < 3 ? stderr : stdout,
                     "Usage: cputime REPORT_FILE COMMAND [ARGS...]\n"
                     "Runs COMMAND in its own process group, forwards SIGINT/SIGTERM/SIGHUP "
                     "to it,\nand writes 'user=S sys=S maxrss_kib=K status=exit:N|signal:N' "
                     "to REPORT_FILE.\n"
                     "maxrss_kib is the peak resident size of the largest process it waited "
                     "for.\n");
        return argc < 3 ? 2 : 0;
    }
    const char *report = argv[1];

    // Block the forwarded signals until the handler and the child's pid are in
    // place, so a stop request sent right after launch is not lost.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &previous);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("cputime: fork");
        return 1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // A background job of a non-interactive shell starts with SIGINT
        // ignored; the command must get the default back to be stoppable.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "cputime: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    g_child = pid;

    struct sigaction sa
    {
    };
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            std::perror("cputime: waitpid");
            return 1;
        }
    }

    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    int code = 0;
    char status[32];
    if (WIFSIGNALED(wstatus)) {
        code = 128 + WTERMSIG(wstatus);
        std::snprintf(status, sizeof status, "signal:%d", WTERMSIG(wstatus));
    } else {
        code = WEXITSTATUS(wstatus);
        std::snprintf(status, sizeof status, "exit:%d", code);
    }

    std::FILE *f = std::fopen(report, "w");
    if (!f) {
        std::fprintf(stderr, "cputime: %s: %s\n", report, std::strerror(errno));
        return code != 0 ? code : 1;
    }
    // ru_maxrss is in KiB on Linux.
    std::fprintf(f, "user=%.6f sys=%.6f maxrss_kib=%ld status=%s\n", seconds(ru.ru_utime),
                 seconds(ru.ru_stime), ru.ru_maxrss, status);
    if (std::fclose(f) != 0)
        std::perror("cputime: write report");
    return code;
}
