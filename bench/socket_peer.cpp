// bench_socket_peer: the far end of lanebus_write_bench's bare-socket
// baselines, in a process of its own like the simulated box.
//
//   bench_socket_peer --fd N --mode ack|sink
//
// Serves the SOCK_SEQPACKET socket inherited as descriptor N, one message at
// a time, with the bytes of the simulated bus (winport/bus_protocol.h):
//   kWrite + payload     ack:  answered kAccepted + u32 payload length
//                        sink: not answered
//   kQueryDescriptor     (either mode, no payload) answered kAccepted + u32
//                        count of kWrite messages since the previous one, so
//                        the benchmark can tell that every send arrived
// Anything else is a broken benchmark: reported on stderr, exit 1. The other
// end closing (the benchmark ending, however it ends) is the normal exit, 0.

#include "winport/bus_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bus = winport::bus;

namespace {

void putU32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool answer(int fd, std::uint32_t value)
{
    std::uint8_t reply[5] = {bus::kAccepted};
    putU32(reply + 1, value);
    for (;;) {
        const ssize_t n = ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof reply))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

int usage()
{
    std::fputs("usage: bench_socket_peer --fd N --mode ack|sink\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int fd = -1;
    std::string mode;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--fd")
            fd = std::atoi(argv[i + 1]);
        else if (option == "--mode")
            mode = argv[i + 1];
        else
            return usage();
    }
    if (argc % 2 != 1 || fd < 0 || (mode != "ack" && mode != "sink"))
        return usage();
    const bool ack = mode == "ack";

    // One spare byte past the largest message, with MSG_TRUNC, tells an oversize one.
    std::vector<std::uint8_t> buffer(1 + bus::kMaxTransfer + 1);
    std::uint32_t writes = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return 0; // the benchmark closed its end
        if (n < 0) {
            std::fprintf(stderr, "bench_socket_peer: recv: %s\n", std::strerror(errno));
            return 1;
        }
        const auto size = static_cast<std::size_t>(n);
        if (size > 1 + bus::kMaxTransfer) {
            std::fprintf(stderr, "bench_socket_peer: message of %zu bytes\n", size);
            return 1;
        }
        if (buffer[0] == bus::kWrite) {
            ++writes;
            if (ack && !answer(fd, static_cast<std::uint32_t>(size - 1)))
                return 0; // the benchmark went away between its send and our answer
        } else if (buffer[0] == bus::kQueryDescriptor && size == 1) {
            if (!answer(fd, writes))
                return 0;
            writes = 0;
        } else {
            std::fprintf(stderr, "bench_socket_peer: unexpected message tag 0x%02x, %zu bytes\n",
                         static_cast<unsigned>(buffer[0]), size);
            return 1;
        }
    }
}
