#pragma once

// Holds one of a capture's threads (through a hook) until the test lets it go.

#include <condition_variable>
#include <functional>
#include <mutex>

class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        opened.wait(lock, [this] { return open; });
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    bool isReached()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }
    std::function<void()> hook()
    {
        return [this] { wait(); };
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool reached = false;
};
