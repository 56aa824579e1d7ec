// Runs one headless recording for the tests, in a process of its own so that the stop signals
// reach it alone. No Qt here: the process shows what a headless run loads.
//
// headless_driver [--unicast] [--group ADDRESS] [--port N] [--interface INDEX] [--source ADDRESS]
//                 [--file PATH] [--duration-ms N] [--overwrite] [--strip-rtp] [--buffer BYTES]
//                 [--rotate-every SECONDS] [--rotate-size BYTES] [--keep N]
//                 [--keep-free BYTES] [--keep-for SECONDS] [--status-interval SECONDS]

#include "app/headless.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char *argv[])
{
    halvorn::HeadlessOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        if (name == "--unicast") {
            options.multicast = false;
            continue;
        }
        if (name == "--overwrite") {
            options.overwrite = true;
            continue;
        }
        if (name == "--strip-rtp") {
            options.stripRtp = true;
            continue;
        }
        if (!hasValue) {
            std::fprintf(stderr, "headless_driver: %s needs a value\n", name.c_str());
            return 64;
        }
        ++i;
        if (name == "--group")
            options.group = value;
        else if (name == "--port")
            options.port = static_cast<std::uint16_t>(std::stoul(value));
        else if (name == "--interface")
            options.interfaceIndex = static_cast<unsigned>(std::stoul(value));
        else if (name == "--source")
            options.source = value;
        else if (name == "--file")
            options.file = value;
        else if (name == "--duration-ms")
            options.duration = std::chrono::milliseconds(std::stoll(value));
        else if (name == "--buffer")
            options.bufferSize = std::stoull(value);
        else if (name == "--rotate-every")
            options.rotateEvery = std::chrono::seconds(std::stoll(value));
        else if (name == "--rotate-size")
            options.rotateSize = std::stoull(value);
        else if (name == "--keep")
            options.keep = static_cast<unsigned>(std::stoul(value));
        else if (name == "--keep-free")
            options.keepFree = std::stoull(value);
        else if (name == "--keep-for")
            options.keepFor = std::chrono::seconds(std::stoll(value));
        else if (name == "--status-interval")
            options.statusInterval = std::chrono::seconds(std::stoll(value));
        else {
            std::fprintf(stderr, "headless_driver: unknown option %s\n", name.c_str());
            return 64;
        }
    }
    return halvorn::RunHeadless(options);
}
