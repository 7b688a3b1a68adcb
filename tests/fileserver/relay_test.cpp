// quillor-server --relay, run as the real program between two pipes and a
// listening socket that stands in for the file server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fileserver/relay.h"
#include "server_harness.h"

namespace {

using namespace std::chrono_literals;

// The relay's two pipes, the far end of its server connection, and its
// standard error.
class RelayTest : public ::testing::Test {
protected:
    // Ignoring SIGPIPE lets a write to a closed pipe or socket fail with an error, which writeAll
    // reports, instead of killing the test program. An ignored signal stays ignored across fork
    // and exec, so the relay starts with it ignored too.
    void SetUp() override
    {
        ::signal(SIGPIPE, SIG_IGN);
        dir_ = harness::makeTempDir();
        ASSERT_FALSE(dir_.empty());
        socketPath_ = dir_ + "/server.sock";
    }

    // Runs after a failed assertion as well, so it takes the fixture in whatever state the test
    // left it: pid_ and the descriptors hold -1 for what was not started or is already gone. A
    // test that closes a descriptor itself must set it to -1, or it would be closed twice here.
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {toRelay_, fromRelay_, errors_, served_, listener_})
            if (fd >= 0)
                ::close(fd);
        harness::removeTree(dir_);
    }

    void listen()
    {
        listener_ = harness::boundUnixSocket(socketPath_);
        ASSERT_GE(listener_, 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
    }

    void startRelay()
    {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the test's own pipe ends out of the relay. If it inherited the write
        // end of its own input, closing toRelay_ would not give it an end of file. The dup2 copies
        // on 0, 1 and 2 don't carry the flag and survive the exec.
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::string program = harness::serverBinary();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execl(program.c_str(), "quillor-server", "--relay", socketPath_.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        toRelay_ = in[1];
        fromRelay_ = out[0];
        errors_ = err[0];
    }

    void accept()
    {
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the relay never connected";
        served_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(served_, 0);
        // The relay's own first frame, HOLD ON DROP, answered as a server
        // does; nothing of it reaches the station.
        const std::string hold = readBytes(served_, fsp::kHeaderSize);
        fsp::Frame asked;
        fsp::Decoder decoder;
        fsp::decoderInit(decoder, fsp::kMaxRequestFrame);
        fsp::decoderFeed(decoder, std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t *>(hold.data()), hold.size()));
        ASSERT_EQ(fsp::decoderNext(decoder, asked), fsp::DecodeStatus::kFrame);
        ASSERT_EQ(asked.kind, fsp::kHoldOnDrop);
        fsp::Bytes answer;
        fsp::encodeFrame(fsp::kHoldOnDrop | fsp::kResponseBit, 0, asked.requestId, {}, answer);
        writeAll(served_, std::string(answer.begin(), answer.end()));
    }

    // Reads until count bytes have come or the descriptor ends.
    static std::string readBytes(int fd, size_t count)
    {
        std::string got;
        char buffer[65536];
        while (got.size() < count) {
            // The 5 s limit applies to each wait, not to the whole read, so a long transfer may
            // take longer as long as bytes keep coming.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            // Asks for no more than is still missing, so whatever follows the count stays in the
            // descriptor for a later readBytes or endsWithin to see.
            ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    static void writeAll(int fd, const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
            ASSERT_GT(n, 0) << std::strerror(errno);
            sent += static_cast<size_t>(n);
        }
    }

    // True only for a real end of file: a leftover byte makes read return 1 and the answer false.
    // Callers therefore read the expected bytes first, and this also proves that nothing came
    // after them.
    static bool endsWithin(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 0;
    }

    // The relay's exit status, or -1 when it does not end within 5 s.
    int exitStatus()
    {
        // 500 tries 10 ms apart make up the 5 s.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped and its number may be used again, so TearDown must not
                // signal it.
                pid_ = -1;
                // A relay killed by a signal gives 128 plus the signal number, so SIGKILL (9)
                // reads as 137 and can't pass for a normal exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // 31 is odd, so any 256 bytes in a row hold each byte value once. Seed 7 gives 7, 38, 69 and
    // so on; another seed shifts every byte, so the two directions can't be mistaken for each
    // other.
    static std::string pattern(size_t size, unsigned seed)
    {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
        return bytes;
    }

    std::string dir_, socketPath_;
    pid_t pid_ = -1;
    int toRelay_ = -1, fromRelay_ = -1, errors_ = -1, served_ = -1, listener_ = -1;
};

TEST_F(RelayTest, CarriesBytesBothWaysUnchanged)
{
    listen();
    startRelay();
    accept();
    // Both ways at once, each far larger than the relay's buffers, every
    // byte value included.
    std::string up = pattern(3 << 20, 7), down = pattern(3 << 20, 101);
    // Each transfer needs its own thread, with the main thread as the fourth: 3 MiB does not fit
    // the buffers on the way, so a blocking write would wait forever for a reader that came after
    // it.
    std::thread writer([&] { writeAll(toRelay_, up); });
    std::thread server([&] { writeAll(served_, down); });
    std::string gotUp, gotDown;
    std::thread upReader([&] { gotUp = readBytes(served_, up.size()); });
    gotDown = readBytes(fromRelay_, down.size());
    writer.join();
    server.join();
    upReader.join();
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of both strings.
    EXPECT_TRUE(gotUp == up) << "station to server: " << gotUp.size() << " bytes came";
    EXPECT_TRUE(gotDown == down) << "server to station: " << gotDown.size() << " bytes came";
}

TEST_F(RelayTest, StationEndingPassesItsLastBytesAndEndsTheServerConnection)
{
    listen();
    startRelay();
    accept();
    writeAll(toRelay_, "last words");
    ::close(toRelay_);
    toRelay_ = -1;
    EXPECT_EQ(readBytes(served_, 10), "last words");
    EXPECT_TRUE(endsWithin(served_, 5000)) << "the server connection stayed open";
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(RelayTest, ServerEndingPassesItsLastBytesAndEndsTheOutput)
{
    listen();
    startRelay();
    accept();
    writeAll(served_, "goodbye");
    ::close(served_);
    served_ = -1;
    EXPECT_EQ(readBytes(fromRelay_, 7), "goodbye");
    EXPECT_TRUE(endsWithin(fromRelay_, 5000)) << "the output stayed open";
    EXPECT_EQ(exitStatus(), 0);
}

// Neither side sends a byte here, so the relay has to notice the closed pipe without a failed
// write to tell it.
TEST_F(RelayTest, ReaderOfTheOutputGoingAwayEndsTheRelay)
{
    listen();
    startRelay();
    accept();
    ::close(fromRelay_);
    fromRelay_ = -1;
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_TRUE(endsWithin(served_, 5000)) << "the server connection stayed open";
}

TEST_F(RelayTest, SlowReaderHoldsTheServerBackAndLosesNothing)
{
    listen();
    startRelay();
    accept();
    // Nobody reads the relay's output: the server can hand over only what
    // the buffers on the way hold, not all it has.
    int flags = ::fcntl(served_, F_GETFL);
    ::fcntl(served_, F_SETFL, flags | O_NONBLOCK);
    std::string down = pattern(32 << 20, 3);
    size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + 2s;
    while (sent < down.size() && std::chrono::steady_clock::now() < until) {
        // A full socket makes send return at once with an error. The loop then sleeps and tries
        // again until the 2 s are over, by which time the buffers have had time to fill.
        ssize_t n = ::send(served_, down.data() + sent, down.size() - sent, MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(sent, down.size()) << "the relay took everything without a reader";
    ::fcntl(served_, F_SETFL, flags);
    // The reader comes back: every byte arrives, in order.
    std::thread server([&] { writeAll(served_, down.substr(sent)); });
    // Reads while the thread sends the part from sent onwards, so the result holds both the bytes
    // stuck in the buffers and the rest.
    std::string got = readBytes(fromRelay_, down.size());
    server.join();
    EXPECT_TRUE(got == down) << got.size() << " of " << down.size() << " bytes came";
}

TEST_F(RelayTest, NoServerOnTheSocketEndsAtOnceSayingSo)
{
    startRelay();  // nothing listens on the path
    EXPECT_EQ(exitStatus(), kRelayNoServer);
    // Read after the exit: the pipe keeps what was written, and the closed write end stops the
    // read well short of 4096 bytes.
    std::string said = readBytes(errors_, 4096);
    EXPECT_EQ(said, "quillor-server: no file server answers on " + socketPath_ +
                        ": No such file or directory\n");
}

}  // namespace
