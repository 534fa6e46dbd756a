/*
 * Checks UnixSocket and its Client. UnixSocket either binds its own listening socket at a path,
 * replacing any file there and removing it on destruction, or takes over a given descriptor
 * without closing it or touching its path. Client receives one packet at a time and sends replies.
 * Each test works in its own mkdtemp directory. The Connection helper creates a listener, connects
 * a raw peer to it and accepts that peer, so tests can drive both ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "socket/UnixSocket.h"

namespace {

bool exists(const std::string& path) {
    struct stat status {};
    // lstat does not follow a final symlink, so whatever sits at the path counts as existing.
    return ::lstat(path.c_str(), &status) == 0;
}

bool isOpen(int fd) {
    // F_GETFD fails on a closed descriptor, so this reports whether `fd` is still open.
    return ::fcntl(fd, F_GETFD) != -1;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        // The socket is closed on failure, so callers only need to handle -1.
        return -1;
    }
    return fd;
}

class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/unixsocket-test-XXXXXX";
        // mkdtemp fills in the XXXXXX and creates the directory, giving each test a private place
        // for its socket path.
        ASSERT_NE(::mkdtemp(templ), nullptr);
        directory = templ;
        path = directory + "/socket";
    }
    // Errors are ignored here because the path may already be gone, for example after a destructor
    // has removed it.
    void TearDown() override {
        ::unlink(path.c_str());
        ::rmdir(directory.c_str());
    }

    // A listening socket with one client connected to it.
    struct Connection {
        std::unique_ptr<UnixSocket> socket;
        std::shared_ptr<UnixSocket::Client> client;
        // -1 means there is nothing to close. Tests that close the peer themselves set this to -1
        // so the destructor does not close it a second time.
        int peer = -1;
        ~Connection() {
            if (peer >= 0) {
                ::close(peer);
            }
        }
    };
    void connect(Connection& connection) {
        // -1 asks UnixSocket to create and bind its own socket at `path`.
        connection.socket = std::make_unique<UnixSocket>(path, -1);
        ASSERT_TRUE(connection.socket->valid());
        // The backlog holds the connection until it is accepted.
        connection.peer = connectTo(path);
        ASSERT_GE(connection.peer, 0);
        connection.client = connection.socket->accept();
        ASSERT_NE(connection.client, nullptr);
    }

    std::string directory;
    std::string path;
};

}  // namespace

TEST_F(UnixSocketTest, EmptyPathIsRefusedEvenWithADescriptor) {
    // 7 is an arbitrary descriptor number. The empty path is refused even when a descriptor is
    // supplied, and the message is printed once per try.
    for (int fd : {-1, 7}) {
        SCOPED_TRACE(fd);
        testing::internal::CaptureStderr();
        UnixSocket socket("", fd);
        EXPECT_FALSE(socket.valid());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Missing path for unix socket\n");
    }
}

TEST_F(UnixSocketTest, StaleFileIsReplacedAndTheSocketRemovedOnDestruction) {
    // A regular file is left at the path. Construction has to replace it with a socket, which the
    // S_ISSOCK check confirms, and leaving the scope removes it.
    std::ofstream(path) << "left by an earlier run";
    {
        UnixSocket socket(path, -1);
        ASSERT_TRUE(socket.valid());
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
    }
    EXPECT_FALSE(exists(path));
}

TEST_F(UnixSocketTest, SocketFileModeIsOwnerAndGroupWhateverTheUmask) {
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        // The umask is restored before the ASSERT, as in the shared-memory test. Masking with
        // 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly 0660.
        const mode_t previous = ::umask(mask);
        UnixSocket socket(path, -1);
        ::umask(previous);
        ASSERT_TRUE(socket.valid());
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0660u);
    }
}

TEST_F(UnixSocketTest, BindFailureIsReported) {
    // A directory at the path survives the unlink and makes bind fail.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    {
        UnixSocket socket(path, -1);
        EXPECT_FALSE(socket.valid());
        // A failed bind leaves no descriptor.
        EXPECT_EQ(socket.descriptor(), -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't bind to unix socket\n");
    ::rmdir(path.c_str());
}

TEST_F(UnixSocketTest, HandedOverDescriptorIsNeitherClosedNorItsPathRemoved) {
    UnixSocket own(path, -1);
    ASSERT_TRUE(own.valid());
    // dup yields a second descriptor on the same listening socket, so a connection made to `path`
    // can be accepted through `handedOver`. `otherPath` is an ordinary file, and it must still
    // exist after `handedOver` is destroyed.
    const int listening = ::dup(own.descriptor());
    const std::string otherPath = directory + "/handed-over";
    std::ofstream(otherPath) << "";
    {
        UnixSocket handedOver(otherPath, listening);
        ASSERT_TRUE(handedOver.valid());
        EXPECT_EQ(handedOver.descriptor(), listening);
        // Accepting works on the descriptor as it was given.
        const int peer = connectTo(path);
        ASSERT_GE(peer, 0);
        EXPECT_NE(handedOver.accept(), nullptr);
        ::close(peer);
    }
    EXPECT_TRUE(isOpen(listening));
    EXPECT_TRUE(exists(otherPath));
    ::close(listening);
    ::unlink(otherPath.c_str());
}

TEST_F(UnixSocketTest, AcceptedDescriptorIsNonBlockingAndCloseOnExec) {
    Connection connection;
    connect(connection);
    const int fd = connection.client->descriptor();
    // The non-blocking flag is what allows `receive` to return kRetry on an empty queue (as tested
    // below), instead of blocking the caller.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(UnixSocketTest, ReceivesOnePacketAtATimeAndCutsLongOnes) {
    Connection connection;
    connect(connection);
    // Each send is one SEQPACKET packet. Of the 200000 bytes, the client keeps 153600 (last index
    // 153599), and the rest of that packet is discarded, so the following receive gets "abc".
    std::vector<uint8_t> big(200000, 0xab);
    ASSERT_EQ(::send(connection.peer, big.data(), big.size(), 0), 200000);
    ASSERT_EQ(::send(connection.peer, "abc", 3, 0), 3);

    ASSERT_EQ(connection.client->receive(), UnixSocket::Client::Receive::kMessage);
    EXPECT_EQ(connection.client->size(), 153600u);
    EXPECT_EQ(connection.client->data()[153599], 0xab);
    // The rest of the long packet is gone; the next receive is the next packet.
    ASSERT_EQ(connection.client->receive(), UnixSocket::Client::Receive::kMessage);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(connection.client->data()),
                          connection.client->size()),
              "abc");
    // Nothing more queued: poll again rather than give up.
    EXPECT_EQ(connection.client->receive(), UnixSocket::Client::Receive::kRetry);
}

TEST_F(UnixSocketTest, PeerCloseIsReportedAndTheDescriptorReleased) {
    Connection connection;
    connect(connection);
    ::close(connection.peer);
    connection.peer = -1;
    EXPECT_EQ(connection.client->receive(), UnixSocket::Client::Receive::kClosed);
    EXPECT_EQ(connection.client->descriptor(), -1);
    EXPECT_EQ(connection.client->size(), 0u);
}

TEST_F(UnixSocketTest, ReceiveFailureIsLoggedWithTheResult) {
    // Not a socket: recv fails with ENOTSOCK.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UnixSocket::Client client(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.receive(), UnixSocket::Client::Receive::kFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while reading from unix socket: -1\n");
    EXPECT_EQ(client.descriptor(), fd);
}

TEST_F(UnixSocketTest, ReplyToAPeerThatHasGoneIsDroppedWithoutASignal) {
    Connection connection;
    connect(connection);
    ::close(connection.peer);
    connection.peer = -1;
    const uint8_t reply[] = {0x12, 0x34};
    // This error goes to stdout, while receive errors go to stderr. In the expected line, the
    // bytes appear in decimal (0x12 is 18, 0x34 is 52), and indices 2 and 3, which lie past the
    // 2-byte size, appear as "-".
    testing::internal::CaptureStdout();
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    connection.client->send(reply, sizeof(reply));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UnixSocketClient::send() : ERROR 32! Data Size: 2 [0]=18 [1]=52 [2]=- [3]=-\n");
}

TEST_F(UnixSocketTest, SendDeliversWholeReplies) {
    Connection connection;
    connect(connection);
    const std::vector<uint8_t> reply = {0x12, 0x34, 0x01, 0x00, 0x00, 0x00, 0x64};
    connection.client->send(reply);
    uint8_t received[16];
    // All seven bytes arrive as a single packet, read into a 16-byte buffer.
    ASSERT_EQ(::recv(connection.peer, received, sizeof(received), 0), 7);
    EXPECT_EQ(std::vector<uint8_t>(received, received + 7), reply);
}
