// The host's side of the update protocol, done over raw bus sockets so the
// box is tested on its own; and what the box tests share.
#pragma once

#include "host_socket.h"

#include "boxsim/box.h"
#include "simbus/device.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

// What became of one write.
struct Reply {
    char kind;            // 'A' accepted, 'F' failed, 'C' closed (the box left), 'T' no answer in time
    std::uint32_t value;  // A: bytes taken; F: error code

    static Reply accepted(std::size_t count) { return {'A', static_cast<std::uint32_t>(count)}; }
    static Reply failed(std::uint32_t error) { return {'F', error}; }
    static Reply closed() { return {'C', 0}; }
    bool operator==(const Reply& other) const { return kind == other.kind && value == other.value; }
};
void PrintTo(const Reply& reply, std::ostream* os);

// One connection to the box's OUT socket: "ep02" (WinUSB) or "PIPE01" (pipe driver).
class BoxHost {
public:
    BoxHost(const std::string& devicePath, simbus::InterfaceClass cls);
    ~BoxHost();
    BoxHost(const BoxHost&) = delete;
    BoxHost& operator=(const BoxHost&) = delete;
    BoxHost(BoxHost&& other) noexcept;
    BoxHost& operator=(BoxHost&&) = delete;

    // Connected and greeted with kHello.
    bool ready() const { return ready_; }
    int connectError() const { return connectError_; } // errno of a failed connect

    void send(const Bytes& message); // the reply is left for reply()
    Reply reply(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    Reply write(const Bytes& message) { send(message); return reply(); }
    // True once the box closes the connection (without sending anything first).
    bool closedWithin(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    int connectError_ = 0;
    bool ready_ = false;
};

// Keeps trying (bounded) until the box greets a connection.
std::optional<BoxHost> connectWithin(const std::string& devicePath, simbus::InterfaceClass cls,
                                     std::chrono::milliseconds timeout);

Bytes packet(std::uint32_t address, std::uint8_t sequence, const Bytes& data);
// A packet whose length field says `lengthField`, whatever data it carries.
Bytes packetWithLength(std::uint32_t address, std::uint16_t lengthField, std::uint8_t sequence, const Bytes& data);
Bytes pattern(std::size_t size, unsigned seed = 1);

extern const Bytes kBootLoaderCommand;
extern const Bytes kEndProgrammingCommand;
extern const Bytes kResetCommand;

// Short delays keep the tests fast.
boxsim::BoxConfig testConfig(const std::string& busDir,
                             simbus::InterfaceClass cls = simbus::InterfaceClass::WinUsb);
const char* className(simbus::InterfaceClass cls);

// Sends the boot-loader command from application mode, waits for the box to
// come back and returns a connection to it in boot-loader mode.
BoxHost enterBootLoader(boxsim::Box& box, simbus::InterfaceClass cls);

// Expects `message` accepted whole.
void expectAccepted(BoxHost& host, const Bytes& message);

constexpr auto kWait = std::chrono::seconds(5);
