// A FIFO whose writing end a thread of its own opens, and closes again at
// once: an open for reading that waits for a writer, as a FIFO's does, is
// let through instead of waiting for ever, so code that still does so fails
// its test rather than hanging it.
#pragma once

#include <string>
#include <thread>

class FifoWithWriter {
public:
    // Makes the FIFO at `path`; throws when it cannot.
    explicit FifoWithWriter(std::string path);
    // Lets the writer through if nobody has opened the FIFO for reading.
    ~FifoWithWriter();
    FifoWithWriter(const FifoWithWriter&) = delete;
    FifoWithWriter& operator=(const FifoWithWriter&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::thread writer_;
};
