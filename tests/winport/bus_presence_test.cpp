// Taking over a dead entry's presence: only the entry folder itself is taken,
// never what a symbolic link under its name leads to.
#include "temp_dir.h"

#include "filewrite/unique_fd.h"
#include "winport/bus_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace bus = winport::bus;
using Fd = filewrite::UniqueFd;

TEST(BusPresence, ALinkAtTheEntryIsNotFollowedToAnotherFoldersPresence)
{
    struct Case {
        const char* what;
        bool held; // a live device holds the linked folder's presence
    };
    const Case cases[] = {{"a dead device's folder", false}, {"a live device's folder", true}};
    for (const Case& c : cases) {
        TempDir work("kbp");
        ASSERT_EQ(::mkdir(work.file("class").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(work.file("elsewhere").c_str(), 0700), 0);
        const Fd elsewhere(::open(work.file("elsewhere").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        int holder = bus::holdPresence(elsewhere.get());
        ASSERT_GE(holder, 0) << c.what;
        if (!c.held) {
            ::close(holder); // as at the device's death: the file stays, its lock goes
            holder = -1;
        }
        const Fd live(holder);
        ASSERT_EQ(::symlink("../elsewhere", work.file("class/box0").c_str()), 0);
        const Fd classFolder(::open(work.file("class").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

        errno = 0;
        const Fd taken(bus::takePresence(classFolder.get(), "box0"));
        const int error = errno;
        EXPECT_LT(taken.get(), 0) << c.what;
        EXPECT_TRUE(error == ENOTDIR || error == ELOOP || error == ENOENT) << c.what << ": " << error;
        EXPECT_EQ(bus::entryIsPresent(elsewhere.get()), c.held) << c.what << ": its lock was touched";
    }
}

} // namespace
