// Opening and closing pipe-driver channels on real named pipes: both pipes
// connected and let go, what a failed open prints and leaves, closing with a
// read outstanding, and many channels opened and closed while the box streams.
#include "pipe_box.h"
#include "runner.h"
#include "support.h"

#include "lanebus/lanebus_test.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace wintest {
namespace {

std::string readFailure(const std::string& path, unsigned error)
{
    return "Failed to open read-handle ('" + path + "\\PIPE00') = " + std::to_string(error) + "\n";
}

std::string writeFailure(const std::string& path, unsigned error)
{
    return "Failed to open write-handle ('" + path + "\\PIPE01') = " + std::to_string(error) + "\n";
}

WTEST(OpenConnectsBothPipesAndCloseLetsThemGo)
{
    PipeBox box;
    REQUIRE(box.waitListening());
    REQUIRE_EQ(box.addChannel(), 0);
    std::int32_t handle = -1;
    CHECK_EQ(printedBy([&] { handle = lanebusOpen(0, 8); }), std::string());
    REQUIRE_EQ(handle, 0);
    CHECK(box.readPipe().waitConnections(1));
    CHECK(box.writePipe().waitConnections(1));
    CHECK_EQ(box.readPipe().disconnections(), 0u);

    std::int32_t result = 1;
    CHECK_EQ(printedBy([&] { result = lanebusClose(handle); }), std::string("lanebusClose: handle=0\n"));
    CHECK_EQ(result, LANEBUS_OK);
    CHECK(box.readPipe().waitDisconnections(1));
    CHECK(box.writePipe().waitDisconnections(1));
    CHECK(box.readPipe().received().empty());
    CHECK(box.writePipe().received().empty());
    CHECK(CallbackLog::calls().empty());
}

WTEST(PipeOpenFailuresArePrintedAndLeaveNothingOpen)
{
    struct Case {
        const char* name;
        bool serveRead;
        bool serveWrite;
        bool occupyWritePipe; // the test holds the write pipe's only instance
    };
    for (const Case& c : {Case{"NoBox", false, false, false}, Case{"WritePipeMissing", true, false, false},
                          Case{"ReadPipeMissing", false, true, false}, Case{"WritePipeBusy", true, true, true}}) {
        resetLibrary();
        PipeBox box(c.serveRead, c.serveWrite);
        const std::string path = box.pathText();
        REQUIRE(box.waitListening());
        HANDLE occupant = INVALID_HANDLE_VALUE;
        if (c.occupyWritePipe) {
            occupant = CreateFileW((box.path() + L"\\PIPE01").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            REQUIRE(occupant != INVALID_HANDLE_VALUE);
            REQUIRE(box.writePipe().waitConnections(1));
        }
        REQUIRE_EQ(box.addChannel(), 0);

        std::int32_t result = 0;
        const std::string printed = printedBy([&] { result = lanebusOpen(0, 8); });
        CHECK_EQM(result, LANEBUS_EPIPES, c.name);
        std::string expected;
        if (!c.serveRead)
            expected += readFailure(path, ERROR_FILE_NOT_FOUND);
        if (!c.serveWrite)
            expected += writeFailure(path, ERROR_FILE_NOT_FOUND);
        if (c.occupyWritePipe)
            expected += writeFailure(path, ERROR_PIPE_BUSY);
        CHECK_EQM(printed, expected, c.name);
        CHECK_EQM(lanebusWrite(0, "x", 1), LANEBUS_EHANDLE, std::string(c.name) + ": the slot is free again");
        // The pipe that did open is closed again.
        if (c.serveRead)
            CHECK_EQM(box.readPipe().waitDisconnections(1), true, c.name);
        if (c.serveWrite && !c.occupyWritePipe)
            CHECK_EQM(box.writePipe().waitDisconnections(1), true, c.name);

        if (c.occupyWritePipe) {
            CloseHandle(occupant);
            REQUIRE(box.writePipe().waitDisconnections(1));
            REQUIRE(box.waitListening());
            std::int32_t handle = -1;
            CHECK_EQ(printedBy([&] { handle = lanebusOpen(0, 8); }), std::string());
            REQUIRE_EQ(handle, 0);
            CHECK_EQ(lanebusWrite(handle, "ok", 2), LANEBUS_OK);
            CHECK(box.writePipe().waitReceived(1));
            CHECK_EQ(closeQuietly(handle), LANEBUS_OK);
        }
    }
}

WTEST(ADevicePathTooLongForThePipeNamesOpensNothing)
{
    // Each pipe name must fit 512 wide characters with its terminator: a path
    // of 504 is tried, one of 505 is refused before any open.
    const std::wstring prefix = L"\\\\.\\pipe\\kova-long-";
    for (const std::size_t length : {504u, 505u, 1500u}) {
        resetLibrary();
        const std::wstring path = prefix + std::wstring(length - prefix.size(), L'x');
        REQUIRE_EQ(lanebusTestAddChannel(path.c_str(), 1), 0);
        std::int32_t result = 0;
        const std::string printed = printedBy([&] { result = lanebusOpen(0, 8); });
        const std::string where = "length " + std::to_string(length);
        CHECK_EQM(result, LANEBUS_EPIPES, where);
        if (length > 504) {
            CHECK_EQM(printed,
                      readFailure(narrow(path), ERROR_FILENAME_EXCED_RANGE) +
                          writeFailure(narrow(path), ERROR_FILENAME_EXCED_RANGE),
                      where);
        } else {
            // Tried: the whole name is printed, with the system's own answer.
            const std::string head = "Failed to open read-handle ('" + narrow(path) + "\\PIPE00') = ";
            CHECK_EQM(printed.compare(0, head.size(), head), 0, printed);
            CHECK_EQM(printed.find(" = " + std::to_string(ERROR_FILENAME_EXCED_RANGE) + "\n"), std::string::npos,
                      printed);
        }
        CHECK_EQ(lanebusWrite(0, "x", 1), LANEBUS_EHANDLE);
    }
}

// --- closing ---------------------------------------------------------------------

WTEST(CloseWithAReadOutstandingIsPrompt)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box);
    Sleep(30); // the first read is outstanding
    std::int32_t result = 1;
    const double start = nowMs();
    CHECK_EQ(printedBy([&] { result = lanebusClose(handle); }), std::string("lanebusClose: handle=0\n"));
    CHECK_EQ(result, LANEBUS_OK);
    CHECK(nowMs() - start < 1000);
    CHECK(box.readPipe().waitDisconnections(1));
    CHECK(box.writePipe().waitDisconnections(1));
    Sleep(50);
    CHECK_EQM(CallbackLog::calls().empty(), true, "a cancelled read is no failure");
}

WTEST(CloseWhileTheBoxStreamsDeliversNothingAfterwards)
{
    PipeBox box;
    const std::int32_t handle = openPipeBox(box, 256);
    REQUIRE(box.deliver("one"));
    Flag stop;
    Thread streamer([&] {
        while (!stop.isSet()) {
            box.readPipe().send(bytesOf("more"), 500);
            Sleep(1);
        }
    });
    Sleep(30);

    std::int32_t result = 1;
    const double start = nowMs();
    printedBy([&] { result = lanebusClose(handle); });
    CHECK_EQ(result, LANEBUS_OK);
    CHECK(nowMs() - start < 1000);
    const std::size_t callsAtClose = CallbackLog::calls().size();
    Sleep(50);
    stop.set();
    streamer.join();
    CHECK_EQM(CallbackLog::calls().size(), callsAtClose, "nothing is delivered after the close");
    CHECK(callsAtClose > 1u);
    CHECK_EQM(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u, "a cancelled read is no failure");
    CHECK(box.readPipe().waitDisconnections(1));
    CHECK(box.writePipe().waitDisconnections(1));
}

// Memory freed by a close, taken again at once and filled with a pattern: a
// read completing after the close would write into it (the box's bytes into
// a ring node, or the read's status into the channel with its OVERLAPPED).
class FreedMemoryWatch {
public:
    void plant()
    {
        // Ring nodes are 1040 bytes on x64; the channel is smaller. Blocks of
        // every size up to a node, so that the allocator hands out the freed ones.
        for (std::size_t size = 16; size <= kNodeSize; size += 8) {
            const int copies = size == kNodeSize ? 12 : 2;
            for (int k = 0; k < copies; ++k) {
                blocks_.push_back({std::make_unique<unsigned char[]>(size), size});
                std::memset(blocks_.back().bytes.get(), kPattern, size);
            }
        }
    }
    // False when a planted block changed; the blocks are freed.
    bool checkAndFree()
    {
        bool intact = true;
        for (const Block& block : blocks_)
            for (std::size_t i = 0; i < block.size; ++i)
                intact = intact && block.bytes[i] == kPattern;
        blocks_.clear();
        return intact;
    }

private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t size;
    };
    static constexpr std::size_t kNodeSize = 1040;
    static constexpr unsigned char kPattern = 0xA5;
    std::vector<Block> blocks_;
};

bool heapsValid()
{
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr))
            return false;
    return true;
}

WTEST(OpenCloseCyclesWhileTheBoxStreamsLeaveNothingBehind)
{
    constexpr int kCycles = 300;
    PipeBox box;
    REQUIRE(box.waitListening());
    REQUIRE_EQ(box.addChannel(), 0);
    Flag stop;
    volatile LONG sent = 0;
    Thread streamer([&] {
        while (!stop.isSet()) {
            if (box.readPipe().send(bytesOf("stream"), 500))
                InterlockedIncrement(&sent);
            else
                Sleep(0);
        }
    });

    FreedMemoryWatch watch;
    int corrupted = 0;
    int starved = 0;
    std::string reasons; // of the first failed cycles
    auto failure = [&](int i, const std::string& what) {
        if (std::count(reasons.begin(), reasons.end(), '\n') < 5)
            reasons += "cycle " + std::to_string(i) + ": " + what + "\n";
        return false;
    };
    std::size_t opens = 0;
    auto cycle = [&](int i) {
        // A listening instance counts only once the server has seen the last
        // client go: until then its flag may be that of the instance just used.
        if (!box.readPipe().waitDisconnections(opens) || !box.writePipe().waitDisconnections(opens) ||
            !box.waitListening())
            return failure(i, "the box's pipes did not listen again");
        const std::int32_t handle = lanebusOpen(0, 8);
        if (handle != 0)
            return failure(i, "open gave " + std::to_string(handle));
        ++opens;
        const std::size_t delivered = CallbackLog::count(LANEBUS_DATA_CALLBACK);
        lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_DATA_CALLBACK, kDataUser);
        lanebusSetCallback(handle, &CallbackLog::record, LANEBUS_ERROR_CALLBACK, kErrorUser);
        // Mostly the close races the reads; every tenth cycle data flows first
        // (a close that wakes the reader while a read has just completed drops it).
        if (i % 10 == 0 && !CallbackLog::waitForCount(LANEBUS_DATA_CALLBACK, delivered + 1, 2000))
            ++starved;
        else if (i % 3 == 1)
            Sleep(1);
        const std::int32_t wrote = lanebusWrite(handle, &i, static_cast<std::int32_t>(sizeof i));
        const std::int32_t closed = lanebusClose(handle);
        corrupted += watch.checkAndFree() ? 0 : 1;
        watch.plant();
        if (wrote != LANEBUS_OK || closed != LANEBUS_OK)
            return failure(i, "write gave " + std::to_string(wrote) + ", close " + std::to_string(closed));
        return true;
    };

    std::size_t threads = 0;
    std::size_t handles = 0;
    int failed = 0;
    double elapsed = 0;
    printedBy([&] {
        // One cycle first, so that what starts lazily counts as the baseline.
        if (!cycle(-1))
            ++failed;
        Sleep(100);
        box.waitListening();
        threads = threadCount();
        handles = handleCount();
        const double start = nowMs();
        for (int i = 0; i < kCycles && failed < 5; ++i)
            failed += cycle(i) ? 0 : 1;
        elapsed = nowMs() - start;
    });
    Sleep(50);
    corrupted += watch.checkAndFree() ? 0 : 1;
    stop.set();
    streamer.join();
    std::printf("  %d cycles in %.0f ms, %ld messages streamed\n", kCycles, elapsed, static_cast<long>(sent));

    CHECK_EQM(failed, 0, reasons);
    CHECK_EQM(corrupted, 0, "memory freed by a close was written to afterwards");
    CHECK(heapsValid());
    REQUIRE(box.writePipe().waitReceived(kCycles + 1u, 10000));
    const std::vector<Bytes> writes = box.writePipe().received();
    CHECK_EQ(writes.size(), kCycles + 1u);
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const int i = static_cast<int>(k) - 1;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&i);
        if (!CHECK_EQM(writes[k], Bytes(bytes, bytes + sizeof i), "write of cycle " + std::to_string(i)))
            break;
    }
    CHECK(sent > 0);
    CHECK_EQM(starved, 0, "cycles that waited for data in vain");
    CHECK_EQ(CallbackLog::count(LANEBUS_ERROR_CALLBACK), 0u);
    CHECK(box.readPipe().waitDisconnections(opens) && box.writePipe().waitDisconnections(opens) &&
          box.waitListening());
    CHECK_EQM(eventually([&] { return threadCount() <= threads; }, 5000), true,
              std::to_string(threadCount()) + " threads, " + std::to_string(threads) + " before");
    CHECK_EQM(eventually([&] { return handleCount() <= handles; }, 5000), true,
              std::to_string(handleCount()) + " handles, " + std::to_string(handles) + " before");
}

} // namespace
} // namespace wintest
