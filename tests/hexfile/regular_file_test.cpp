// The open that the HEX reader, the image check and winport's file streams
// share: it never waits, and only what it opened decides whether a file is
// regular.
#include "regularfile/regular_file.h"

#include "fifo_with_writer.h"
#include "socket_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(RegularFile, OpensWithoutWaitingAndTellsARegularFileFromAnyOther)
{
    TempDir dir;
    const std::string file = dir.write("fw.hex", ":00000001FF\n");
    const std::string fileLink = dir.file("link.hex");
    ASSERT_EQ(::symlink(file.c_str(), fileLink.c_str()), 0);
    // Lets an open that would wait for a writer through, so that it fails instead of hanging.
    const FifoWithWriter fifo(dir.file("fifo.hex"));
    const std::string socket = dir.file("socket.hex");
    ASSERT_TRUE(makeSocketFile(socket));

    struct Case {
        const char* what;
        std::string path;
        int error; // of the open; 0: it opens
        bool regular;
    };
    const Case cases[] = {
        {"regular file", file, 0, true},
        {"link to a regular file", fileLink, 0, true},
        {"FIFO", fifo.path(), 0, false},
        {"device", "/dev/null", 0, false},
        {"folder", dir.path(), 0, false},
        {"socket", socket, ENXIO, false},
        {"missing", dir.file("missing.hex"), ENOENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int fd = regularfile::openWithoutWaiting(c.path.c_str());
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << "errno " << errno;
        // The descriptor reads as any other: read-only, blocking, closed on exec.
        const int flags = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(regularfile::isRegularFile(fd), c.regular);
        std::FILE* stream = ::fdopen(fd, "rb");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(regularfile::isRegularFile(stream), c.regular);
        std::fclose(stream);
    }
    EXPECT_FALSE(regularfile::isRegularFile(static_cast<std::FILE*>(nullptr)));
}

} // namespace
