#include "fifo_with_writer.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FifoWithWriter::FifoWithWriter(std::string path) : path_(std::move(path))
{
    if (::mkfifo(path_.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
    writer_ = std::thread([this] {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); // waits for a reader
        if (fd >= 0)
            ::close(fd);
    });
}

FifoWithWriter::~FifoWithWriter()
{
    // A reader that does not wait: the writer's open returns, whether it is
    // waiting already or comes later, while this end stays open.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0)
        ::close(fd);
}
