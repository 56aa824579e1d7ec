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
    halvorn::RecordingOptions options;
    halvorn::ReceiverSettings &receiver = options.receiver;
    halvorn::RecordingSettings &settings = options.settings;
    halvorn::RotationSettings &rotation = settings.rotation;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        if (name == "--unicast") {
            receiver.multicast = false;
            continue;
        }
        if (name == "--overwrite") {
            rotation.overwrite = true;
            continue;
        }
        if (name == "--strip-rtp") {
            settings.stripRtp = true;
            continue;
        }
        if (!hasValue) {
            std::fprintf(stderr, "headless_driver: %s needs a value\n", name.c_str());
            return 64;
        }
        ++i;
        if (name == "--group")
            receiver.addressText = value;
        else if (name == "--port")
            receiver.port = static_cast<std::uint16_t>(std::stoul(value));
        else if (name == "--interface")
            receiver.interfaceIndex = static_cast<unsigned>(std::stoul(value));
        else if (name == "--source")
            receiver.sourceAddress = value;
        else if (name == "--file")
            rotation.pattern = value;
        else if (name == "--duration-ms")
            options.duration = std::chrono::milliseconds(std::stoll(value));
        else if (name == "--buffer")
            settings.bufferSize = std::stoull(value);
        else if (name == "--rotate-every")
            rotation.every = std::chrono::seconds(std::stoll(value));
        else if (name == "--rotate-size")
            rotation.maxSize = std::stoull(value);
        else if (name == "--keep")
            rotation.keep = static_cast<unsigned>(std::stoul(value));
        else if (name == "--keep-free")
            rotation.keepFree = std::stoull(value);
        else if (name == "--keep-for")
            rotation.keepFor = std::chrono::seconds(std::stoll(value));
        else if (name == "--status-interval")
            options.statusInterval = std::chrono::seconds(std::stoll(value));
        else {
            std::fprintf(stderr, "headless_driver: unknown option %s\n", name.c_str());
            return 64;
        }
    }
    return halvorn::RunHeadless(options);
}
