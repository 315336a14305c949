// Completes overlapped reads from device sockets: one thread per process
// polls the sockets that have reads pending. Every completion (receiving into
// the caller's buffer, writing its OVERLAPPED, signalling its event) happens
// under the engine's lock, so a cancel that holds the same lock never races
// one: once cancel() returns, the cancelled reads are finished for good.
// A transfer longer than the read that takes it is delivered in pieces: the
// rest waits in the connection (Connection::leftover()) for the next reads.
#pragma once

#include "winport/bus_io.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace winport::busio {

class IoEngine {
public:
    // Lives to the process end: reads may still be pending while static
    // objects are being destroyed.
    static IoEngine& instance();

    enum class Submitted {
        Pending,   // the engine owns the read until it completes or is cancelled
        Completed, // done at once: OVERLAPPED written, event signalled, `count` set
        Refused,   // not started (or failed at once): `error` set, event left alone
    };
    // Registers a read on `connection`; reads of one connection complete in
    // the order they were submitted. Refused when the engine cannot run or
    // `overlapped` already belongs to a pending read. With `atOnce`, a read
    // that no earlier read of the connection is waiting before ends at once
    // when what it needs is already there, as on Windows: the bytes (or a
    // leftover) complete it, a device that has gone fails it.
    Submitted submit(const ConnectionPtr& connection, HANDLE owner, void* buffer, DWORD size,
                     OVERLAPPED* overlapped, bool atOnce, DWORD& error, DWORD& count);

    // Completes the matching pending reads with ERROR_OPERATION_ABORTED and
    // returns how many there were. A null `overlapped` matches every read of `owner`.
    std::size_t cancel(HANDLE owner, const OVERLAPPED* overlapped);
    std::size_t cancel(const Connection* connection);
    // Completes the reads that the calling thread started and that are still
    // pending, as Windows does when a thread ends.
    std::size_t cancelCurrentThreadReads();

    // The read's status and count, read under the lock; `pending` tells
    // whether the engine still owns it.
    void readResult(const OVERLAPPED* overlapped, ULONG_PTR& status, ULONG_PTR& count, bool& pending);
    // Blocks until the engine no longer owns `overlapped`.
    void waitUntilDone(const OVERLAPPED* overlapped);

private:
    struct Op {
        ConnectionPtr connection;
        HANDLE owner;
        void* buffer;
        DWORD size;
        OVERLAPPED* overlapped;
        HANDLE event; // taken when the read starts, as Windows does
        std::uint64_t thread; // the issuing thread (currentThreadToken())
    };
    using OpList = std::list<Op>;

    IoEngine() = default;
    bool startLocked(DWORD& error);
    void wake();
    void run();
    void serviceLocked(const ConnectionPtr& connection);
    template <typename Match>
    std::size_t cancelWhere(Match match);
    void completeLocked(OpList::iterator op, DWORD status, DWORD count);
    void failAllLocked(const Connection* connection, DWORD status);
    bool ownsLocked(const OVERLAPPED* overlapped) const;
    // Unique for the process lifetime, unlike a thread id that may be reused.
    static std::uint64_t currentThreadToken();

    std::mutex mutex_;
    // The read being tried at once in submit(): its failure is returned to
    // the caller rather than signalled, as a read refused at once is.
    const OVERLAPPED* tryingAtOnce_ = nullptr;
    std::condition_variable completed_;
    OpList ops_; // oldest first
    int wakeFd_ = -1;
    bool started_ = false;
};

} // namespace winport::busio
