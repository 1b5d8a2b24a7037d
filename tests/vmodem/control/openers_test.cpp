// Who has a file open, as /proc tells.
#include "tools/vmodem/control/openers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/fd.h"

namespace vmodem::control {
namespace {

TEST(Openers, ListsTheProcessesHoldingEachPathButSelf) {
    char name[] = "/tmp/openers-XXXXXX";
    // Holds the file open for the whole test, and fills in the X's of `name`, which is why `path`
    // is copied afterwards.
    const common::Fd held(::mkostemp(name, O_CLOEXEC));
    ASSERT_TRUE(held);
    const std::string path = name;
    const std::string unheld = path + ".none";
    // No process has the id -1, so none is left out and this test finds itself.
    const auto openers = OpenersOf({path, unheld}, -1);
    // One list per path, in the order asked, empty where nobody has the file.
    ASSERT_EQ(openers.size(), 2u);
    ASSERT_EQ(openers[0].size(), 1u);
    EXPECT_EQ(openers[0][0].pid, ::getpid());
    EXPECT_FALSE(openers[0][0].name.empty());
    EXPECT_TRUE(openers[1].empty());
    EXPECT_TRUE(OpenersOf({path}, ::getpid())[0].empty());
    ::unlink(name);
}

}  // namespace
}  // namespace vmodem::control
