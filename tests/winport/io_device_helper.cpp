// A simulated device in a process of its own, for the host-side tests:
//   io_device_helper <bus folder> <winusb|pipe> <entry name>
// Prints "ready <device path>" once present. Echoes every OUT transfer back as
// an IN transfer; never answers an OUT transfer "hang". Reads commands from
// stdin: "leave" (prints "left"); end of input ends the process.
#include "simbus/device.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <bus folder> <winusb|pipe> <entry name>\n", argv[0]);
        return 2;
    }
    try {
        simbus::DeviceConfig config;
        config.busDir = argv[1];
        config.interfaceClass = std::strcmp(argv[2], "pipe") == 0 ? simbus::InterfaceClass::PipeDriver
                                                                 : simbus::InterfaceClass::WinUsb;
        config.entryName = argv[3];
        simbus::Device device(config);
        device.setOutHandler([&device](std::uint8_t, const std::uint8_t* data, std::size_t size) {
            if (size == 4 && std::memcmp(data, "hang", 4) == 0) {
                // Held until the test kills this process.
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            device.sendIn(data, size);
            return simbus::OutReply::accept(static_cast<std::uint32_t>(size));
        });
        device.join();
        std::cout << "ready " << device.devicePath() << std::endl;

        std::string command;
        while (std::getline(std::cin, command)) {
            if (command == "leave") {
                device.leave();
                std::cout << "left" << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "io_device_helper: %s\n", e.what());
        ::_exit(1);
    }
    // Not through the destructor: a serving thread held by "hang" would never be joined.
    ::_exit(0);
}
