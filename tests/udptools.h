#pragma once

// Plain sockets for the tests: a free port, and datagrams sent to 127.0.0.1 only.

#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

inline sockaddr_in LoopbackAddress(std::uint16_t port, const char *address = "127.0.0.1")
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address);
    return to;
}

// A UDP port that nothing is bound to right now.
inline std::uint16_t FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = LoopbackAddress(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    socklen_t length = sizeof any;
    getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length);
    close(fd);
    return ntohs(any.sin_port);
}

// Sends each payload as one datagram; returns how many were sent whole. The address must be
// loopback, or a multicast group inside the test's own network namespace.
// Sends each payload as one datagram on an open socket; returns how many were sent whole.
inline int SendOn(int fd, const sockaddr_in &to, const QList<QByteArray> &payloads)
{
    int sent = 0;
    for (const QByteArray &payload : payloads) {
        if (sendto(fd, payload.constData(), static_cast<size_t>(payload.size()), 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to) == payload.size())
            ++sent;
    }
    return sent;
}

inline int SendDatagrams(std::uint16_t port, const QList<QByteArray> &payloads,
                         const char *address = "127.0.0.1")
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int sent = SendOn(fd, LoopbackAddress(port, address), payloads);
    close(fd);
    return sent;
}

// A payload of the given size whose bytes depend on a seed, so mixed-up payloads show.
inline QByteArray Payload(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

// The payloads back to back, as a dump file holds them.
inline QByteArray Joined(const QList<QByteArray> &payloads)
{
    QByteArray joined;
    for (const QByteArray &payload : payloads)
        joined += payload;
    return joined;
}

// One payload of each size, each with its own bytes.
inline QList<QByteArray> Payloads(const QList<int> &sizes)
{
    QList<QByteArray> payloads;
    for (int i = 0; i < sizes.size(); ++i)
        payloads.append(Payload(sizes[i], i + 1));
    return payloads;
}
