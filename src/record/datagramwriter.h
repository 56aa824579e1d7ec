#pragma once

#include "net/datagram.h"

#include <span>

namespace halvorn {

class DumpFile;

// Puts a capture's datagrams into its file or files. Used only by the capture's writing thread
// between CaptureSession::start and the end of the capture (the start and the join hand it over).
// Behaviour is added by wrapping: a writer may reshape the payloads or the files and pass the
// datagrams on to another.
class DatagramWriter
{
public:
    virtual ~DatagramWriter() = default;
    // Writes the datagrams, in order. False on a failure (error() says why); the session then
    // writes nothing more, and the capture ends with a write fault.
    virtual bool write(std::span<const Datagram> batch) = 0;
    // Puts everything on the storage device and closes; false when that or anything before failed.
    virtual bool finish() = 0;
    // The errno of the first failure, 0 if none.
    virtual int error() const = 0;
    // After finish: removes what this capture created but never wrote to.
    virtual void removeIfUnwritten() {}
    // Called on the writing thread now and then while nothing waits to be written, so that what
    // falls due by the clock (files past their age) is done in a silence too.
    virtual void idle() {}
};

// The payloads back to back, nothing added: the raw dump.
class RawWriter : public DatagramWriter
{
public:
    explicit RawWriter(DumpFile &file) : file(file) {}

    bool write(std::span<const Datagram> batch) override;
    bool finish() override;
    int error() const override;
    void removeIfUnwritten() override;

private:
    DumpFile &file;
};

} // namespace halvorn
