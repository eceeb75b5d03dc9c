/* db_proxy.cpp -- the dropping TCP proxy of db_proxy.h: one thread, poll over
 * all connections, client packets followed by their frame headers so that a
 * command is recognised by its first payload byte. */
#include "db_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "db.h"
#include "testdb.h"

namespace {

/* Commands that execute a prepared statement: single and array-bound. */
const unsigned char COM_EXECUTE = 0x17, COM_BULK_EXECUTE = 0xfa;

// One proxied connection: both sockets plus how far the client's packet stream has been parsed.
// The parse state outlives each read, so a header or payload split over two chunks resumes where
// it stopped. Copies share the descriptors, which loop() closes explicitly.
struct Pair {
    int client, server;
    unsigned char hdr[4];
    size_t hdr_len = 0;    /* header bytes of the next client packet seen */
    size_t left = 0;       /* payload bytes of the current packet still to come */
    bool first = false;    /* the next payload byte is the packet's first */
    bool awaiting = false; /* an armed execution went out: its reply is dropped */
};

// write may take fewer bytes than offered, so the rest is offered again until all n are out; false
// means the pair must be closed.
bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* Follows the client's packets through one chunk; true when an armed
 * execution starts in it. */
bool scan_client(Pair& p, const unsigned char* b, size_t n, std::atomic<bool>& armed) {
    bool hit = false;
    size_t i = 0;
    while (i < n) {
        // Between packets, bytes are collected one at a time because a read can end inside the
        // 4-byte header.
        if (p.left == 0) {
            p.hdr[p.hdr_len++] = b[i++];
            if (p.hdr_len == 4) {
                // The length is little-endian in three bytes: 2c 01 00 gives 300. The fourth byte
                // is the sequence number, tested below.
                p.left = p.hdr[0] | p.hdr[1] << 8 | p.hdr[2] << 16;
                // An empty packet has no first byte; left stays 0 and the next byte opens another
                // header.
                p.first = p.left > 0;
                p.hdr_len = 0;
            }
            continue;
        }
        /* Sequence number 0 starts a command. */
        if (p.first && p.hdr[3] == 0 && (b[i] == COM_EXECUTE || b[i] == COM_BULK_EXECUTE) &&
            armed.exchange(false))
            hit = true;
        // Cleared after the first byte, so a 0x17 deeper in the payload is not taken for a
        // command.
        p.first = false;
        // Skips to the end of the packet or of the chunk, whichever is nearer: with 300 bytes due
        // and 10 at hand, left becomes 290.
        size_t take = std::min(p.left, n - i);
        i += take;
        p.left -= take;
    }
    return hit;
}

} // namespace

DbProxy::DbProxy(int server_port) : server_port_(server_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back for
    // port_.
    if (bind(listen_fd_, (sockaddr*)&a, sizeof a) != 0 || listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, (sockaddr*)&a, &len) != 0 || pipe(wake_) != 0) {
        // Without a listener no thread is started and port() stays 0; the destructor copes with
        // both.
        ADD_FAILURE() << "proxy cannot listen";
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

DbProxy::~DbProxy() {
    // Set before the wake-up byte is written, so that the thread finds it when poll returns; poll
    // has no timeout and would otherwise sleep on.
    stop_ = true;
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) != 1)
        ADD_FAILURE() << "proxy cannot be woken";
    // The thread must be gone before the descriptors it polls are closed.
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void DbProxy::loop() {
    std::vector<Pair> pairs;
    unsigned char buf[65536];
    while (!stop_) {
        // Slot 0 is the listener and slot 1 the wake-up pipe; pair k follows at 2+2k (client) and
        // 3+2k (server). The list is rebuilt each turn because pairs come and go.
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            break;
        // Taken before the accept, since a pair added below has no slot in fds yet.
        const size_t polled = pairs.size();
        if (fds[0].revents & POLLIN) {
            int c = accept(listen_fd_, nullptr, nullptr);
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)server_port_);
            // Each client gets its own server connection; if either side fails, whatever was
            // opened is closed again.
            if (c >= 0 && connect(s, (sockaddr*)&a, sizeof a) == 0) {
                pairs.push_back(Pair{c, s, {}});
            } else {
                close(s);
                if (c >= 0)
                    close(c);
            }
        }
        std::vector<Pair> kept(pairs.begin() + (long)polled, pairs.end()); /* just accepted */
        for (size_t k = 0; k < polled; k++) {
            Pair& p = pairs[k];
            short cr = fds[2 + 2 * k].revents, sr = fds[3 + 2 * k].revents;
            bool open = true;
            // poll reports POLLHUP and POLLERR unasked; the read then returns what is left, end of
            // file or an error, and the last two close the pair.
            if (cr & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(p.client, buf, sizeof buf);
                if (n <= 0)
                    open = false;
                else {
                    // awaiting is set before the chunk is forwarded, so the reply cannot slip
                    // through to the client.
                    if (scan_client(p, buf, (size_t)n, armed_))
                        p.awaiting = true;
                    open = write_all(p.server, buf, (size_t)n);
                }
            }
            if (open && (sr & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(p.server, buf, sizeof buf);
                if (n <= 0)
                    open = false;
                else if (p.awaiting) {
                    // Counted only when reply bytes arrive: a server that closes first ends the
                    // pair without a drop.
                    drops_++;
                    open = false; /* the reply stays here */
                } else
                    open = write_all(p.client, buf, (size_t)n);
            }
            if (open) {
                kept.push_back(p);
            } else {
                close(p.client);
                close(p.server);
            }
        }
        pairs.swap(kept);
    }
    for (const Pair& p : pairs) {
        close(p.client);
        close(p.server);
    }
}

int testdb_tcp_port() {
    const char* port = getenv("TAVIK_DB_PORT");
    // atoi gives 0 for text that is no number, so "abc" is refused like an unset variable.
    if (!port || atoi(port) <= 0) {
        ADD_FAILURE() << "TAVIK_DB_PORT is not set: run the tests through scripts/run_tests.sh";
        return 0;
    }
    return atoi(port);
}

MYSQL* testdb_connect_tcp(int port, int transaction) {
    MYSQL* db = mysql_init(nullptr);
    my_bool reconnect = 1;
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(db, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
    // The client library repeats the init command on each automatic reconnect; a plain statement
    // would lose its effect with the old session.
    if (transaction)
        mysql_optionsv(db, MYSQL_INIT_COMMAND, "SET autocommit=0");
    // CLIENT_FOUND_ROWS makes an update count the rows it matched, not just those it changed.
    if (!mysql_real_connect(db, "127.0.0.1", DB_USER, TESTDB_PASS, TESTDB_NAME, (unsigned)port,
                            nullptr, CLIENT_FOUND_ROWS)) {
        // The message belongs to the handle, so it is read before mysql_close.
        ADD_FAILURE() << "cannot connect over TCP to port " << port << ": " << mysql_error(db);
        mysql_close(db);
        return nullptr;
    }
    return db;
}
