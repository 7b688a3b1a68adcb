// Judging a socket's directory: who may put a socket there, and whose
// server a station may believe in it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "server_harness.h"
#include "wire/socketpaths.h"

namespace {

// One row of the permission table: the mode a fresh directory gets and the text openToOthers must
// return for it. The letters DIR in that text stand for the directory's path, which is known only
// once the test runs.
struct Case {
    const char *what;
    mode_t mode;
    const char *openToOthers;  // "" when closed to them
};

TEST(SocketDir, ADirectoryOthersMayWriteIsSaidToBeOpen)
{
    std::string top = harness::makeTempDir();
    const Case cases[] = {
        {"this account's alone", 0700, ""},
        {"others may enter", 0755, ""},
        {"a group may write", 0775, "other accounts may write in DIR (mode 0775)"},
        {"everyone may write", 0777, "other accounts may write in DIR (mode 0777)"},
        {"sticky, like /tmp", 01777, "other accounts may write in DIR (mode 1777)"},
    };
    for (const Case &c : cases) {
        std::string dir = top + "/d" + std::to_string(c.mode);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        fsp::SocketDir opened;
        std::string why;
        ASSERT_TRUE(fsp::openSocketDir(dir, opened, why)) << why;
        std::string wanted = c.openToOthers;
        if (size_t at = wanted.find("DIR"); at != std::string::npos)
            wanted.replace(at, 3, dir);
        EXPECT_EQ(fsp::openToOthers(opened), wanted) << c.what;
    }
    // The directory it sits in lets anyone rename it away (no sticky bit).
    std::string open = top + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((open + "/inner").c_str(), 0755), 0);
    fsp::SocketDir inner;
    std::string why;
    ASSERT_TRUE(fsp::openSocketDir(open + "/inner", inner, why)) << why;
    EXPECT_EQ(fsp::openToOthers(inner),
              "other accounts may replace " + open + "/inner (" + open + " has mode 0777)");
    harness::removeTree(top);
}

TEST(SocketDir, ALinkOrAFileIsNotADirectoryToTrust)
{
    std::string top = harness::makeTempDir();
    ASSERT_EQ(::mkdir((top + "/real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((top + "/real").c_str(), (top + "/link").c_str()), 0);
    {
        FILE *f = std::fopen((top + "/file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    for (const char *name : {"/link", "/file"}) {
        fsp::SocketDir opened;
        std::string why;
        EXPECT_FALSE(fsp::openSocketDir(top + name, opened, why)) << name;
        EXPECT_EQ(why, "not a directory") << name;
    }
    fsp::SocketDir missing;
    std::string why;
    EXPECT_FALSE(fsp::openSocketDir(top + "/none", missing, why));
    EXPECT_EQ(why, "No such file or directory");
    harness::removeTree(top);
}

TEST(SocketDir, WhoseServerAStationBelieves)
{
    fsp::SocketDir dir;
    dir.owner = 4242;  // a service account's directory
    const uid_t me = ::geteuid();
    const struct {
        uid_t server;
        bool privateServer;
        bool trusted;
    } cases[] = {
        {me, true, true},     {me, false, true},        {0, false, true},   {4242, false, true},
        {4243, false, false}, {4242, true, me == 4242}, {0, true, me == 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fsp::trustedServer(c.server, dir, c.privateServer), c.trusted)
            << c.server << (c.privateServer ? " private" : " shared");
}

}  // namespace
