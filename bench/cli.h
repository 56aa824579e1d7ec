// Strict command-line number parsing for the bench tools: a typo in a count
// or a rate must stop the run rather than silently become 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace bench {

// Set by SIGINT or SIGTERM once catchStopSignals() has run.
inline volatile std::sig_atomic_t stopRequested = 0;

// No SA_RESTART: a signal must interrupt a blocked call, so the tool notices stopRequested.
inline void catchStopSignals()
{
    struct sigaction action
    {
    };
    action.sa_handler = [](int) { stopRequested = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

[[noreturn]] inline void usageError(const char *tool, const char *what, std::string_view value)
{
    if (value.empty())
        std::fprintf(stderr, "%s: %s (try --help)\n", tool, what);
    else
        std::fprintf(stderr, "%s: %s: '%.*s' (try --help)\n", tool, what,
                     static_cast<int>(value.size()), value.data());
    std::exit(2);
}

inline std::uint64_t parseU64(const char *tool, const char *option, std::string_view s,
                              std::uint64_t min, std::uint64_t max)
{
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < min || v > max)
        usageError(tool, option, s);
    return v;
}

inline double parseSeconds(const char *tool, const char *option, std::string_view s)
{
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !(v > 0) || v > 1e7)
        usageError(tool, option, s);
    return v;
}

inline in_addr parseIpv4(const char *tool, const char *option, const char *s)
{
    in_addr a{};
    if (inet_pton(AF_INET, s, &a) != 1)
        usageError(tool, option, s);
    return a;
}

inline bool isLoopback(in_addr a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}
inline bool isMulticast(in_addr a)
{
    return (ntohl(a.s_addr) >> 28) == 0xE;
}

// Returns the value following argv[i] and advances i, or fails the run.
inline const char *optionValue(const char *tool, int argc, char **argv, int &i)
{
    if (i + 1 >= argc)
        usageError(tool, "missing value for option", argv[i]);
    return argv[++i];
}

} // namespace bench
