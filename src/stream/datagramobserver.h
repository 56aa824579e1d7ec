#pragma once

#include "net/datagram.h"

#include <span>
#include <vector>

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

// Hands each batch to several observers, in the order they were added.
class ObserverList : public DatagramObserver
{
public:
    void add(DatagramObserver &observer) { observers.push_back(&observer); }
    void observe(std::span<const Datagram> batch) override
    {
        for (DatagramObserver *observer : observers)
            observer->observe(batch);
    }

private:
    std::vector<DatagramObserver *> observers;
};

} // namespace halvorn
