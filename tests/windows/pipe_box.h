// A box on the pipe driver, played by the test through real Windows named
// pipes: "<path>\PIPE00" carries what the box sends (lanebus keeps an
// overlapped read on it), "<path>\PIPE01" what lanebus writes.
//
// Every pipe is a message-type pipe, so that each write is one message, the
// nearest thing to a USB transfer. Its server end reads in message mode and
// records every message whole. The client end (lanebus's) starts out in byte
// read mode, as every pipe client does, and lanebus leaves it so: messages
// that wait in the pipe together are read together, and a message longer
// than a read is read in parts. Tests therefore send the next message only
// once the last one was taken (see PipeBox::deliver).
#pragma once

#include "support.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace wintest {

// One pipe name, served to one client at a time by its own thread: an
// instance waits for a client, serves it until it goes (or drop() ends it),
// and a new instance takes its place.
class PipeServer {
public:
    explicit PipeServer(std::wstring name);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    const std::wstring& name() const { return name_; }

    // An instance waits for a client (so that an open finds the pipe). Right
    // after a client went this may still tell of the instance it used, until
    // the server has seen it go: wait for that disconnection first.
    bool waitListening(DWORD timeoutMs = 3000) const;
    bool waitConnections(std::size_t count, DWORD timeoutMs = 3000) const;
    bool waitDisconnections(std::size_t count, DWORD timeoutMs = 3000) const;
    std::size_t connections() const;
    std::size_t disconnections() const;
    bool connected() const;

    // Writes one message to the client; false without one or when it is not taken in time.
    bool send(const Bytes& message, DWORD timeoutMs = 3000);
    // Closes the server end of the current connection (the box goes away from
    // this pipe); a new instance listens afterwards. False without a client.
    bool drop(DWORD timeoutMs = 3000);

    std::vector<Bytes> received() const;
    bool waitReceived(std::size_t count, DWORD timeoutMs = 3000) const;

    // The first Windows error that stopped the server (0: none).
    DWORD failure() const;

private:
    struct State;
    static DWORD WINAPI run(LPVOID parameter);
    void serve();
    bool serveClient(HANDLE pipe, HANDLE ioEvent); // false: stop

    std::wstring name_;
    std::unique_ptr<State> state_;
    HANDLE thread_ = nullptr;
};

class PipeBox {
public:
    // A box at a fresh path, serving the pipes asked for.
    explicit PipeBox(bool serveRead = true, bool serveWrite = true);

    const std::wstring& path() const { return path_; }
    std::string pathText() const { return narrow(path_); }
    PipeServer& readPipe() { return *read_; }   // PIPE00: the box sends
    PipeServer& writePipe() { return *write_; } // PIPE01: lanebus writes

    // Lists the box as a pipe-driver channel; its id.
    std::int32_t addChannel() const;
    // Both served pipes wait for a client.
    bool waitListening(DWORD timeoutMs = 3000) const;

    bool send(const std::string& text) { return read_->send(bytesOf(text)); }
    bool send(const Bytes& bytes) { return read_->send(bytes); }
    // Sends, then waits until the reader has taken it (one more data callback).
    bool deliver(const Bytes& bytes);
    bool deliver(const std::string& text) { return deliver(bytesOf(text)); }

private:
    std::wstring path_;
    std::unique_ptr<PipeServer> read_;
    std::unique_ptr<PipeServer> write_;
};

// Lists `box` (its pipes listening), opens it with recording callbacks and
// waits until both pipes are connected; ends the test when that fails.
std::int32_t openPipeBox(PipeBox& box, std::uint32_t bufferCount = 8);

} // namespace wintest
