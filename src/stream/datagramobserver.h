#pragma once

#include "net/datagram.h"

#include <span>

namespace halvorn {

// Sees every datagram the session takes, in order, on the writing thread just before it is
// written, so it never delays receiving. Datagrams lost on this machine never reach it.
// Here rather than beside the writers: the stream checks observe, and they sit below the files.
class DatagramObserver
{
public:
    virtual ~DatagramObserver() = default;
    virtual void observe(std::span<const Datagram> batch) = 0;
};

} // namespace halvorn
