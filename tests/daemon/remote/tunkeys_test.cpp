/* tunkeys_test.cpp -- slot key pairs from the real ssh-keygen and
 * dropbearconvert, the slots' lines in authorized_keys, and Debian's sshd on
 * a loopback port taking the slot key for its own remote forward and
 * nothing else. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "loopback_server.h"
#include "progrun.h"
#include "tunfixture.h"

namespace {

// Fixture for the key tests, with the paths of the slot keys and of authorized_keys inside the
// private installation. gen_key() makes or loads a slot's pair and sets its public_key.
// manage_auth_key() then puts that key into authorized_keys or takes it out, and the last test
// uses both against a running sshd.
class Keys : public TunnelTest {
  protected:
    std::string keys = bin + "/tunnkeys", ak = home + "/.ssh/authorized_keys";
    static mode_t mode(const std::string& p) {
        struct stat st;
        // A missing file gives 01000, which the mask 0777 can never produce, so it fails every
        // comparison with a real mode.
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
    }
};

std::string first_line(const std::string& text) {
    // Keeps the newline. Without one, find() gives npos, adding 1 wraps to 0 and the result is
    // empty.
    return text.substr(0, text.find('\n') + 1);
}

TEST_F(Keys, FileNames) {
    fill(2, TUNNEL_WEB, 7);
    fill(3, TUNNEL_SSH, 7);
    char *o = nullptr, *d = nullptr;
    // Null pointers with size 0 ask the call to allocate. The buffers are used again below with
    // TUN_PATH_SIZE and freed at the end. Files count from 1, so slot 2 is webtunn_3.
    ASSERT_EQ(get_tun_fpath(2, &o, &d, 0, 0), 0);
    EXPECT_EQ(std::string(o), keys + "/webtunn_3");
    EXPECT_EQ(std::string(d), keys + "/webtunn_3.dropb");
    char small[8];
    char* s = small;
    // A buffer that is already there but comes with size 0 is refused, so the 8 bytes are not
    // written over.
    EXPECT_EQ(get_tun_fpath(3, &o, &s, TUN_PATH_SIZE, 0), QRV_EINVAL);
    EXPECT_EQ(get_tun_fpath(3, &o, &d, TUN_PATH_SIZE, TUN_PATH_SIZE), 0);
    EXPECT_EQ(std::string(o), keys + "/sshtunn_4");
    EXPECT_EQ(get_tun_fpath(20, &o, &d, TUN_PATH_SIZE, TUN_PATH_SIZE), QRV_EINVAL);
    EXPECT_EQ(get_tun_fpath(2, nullptr, &d, 0, TUN_PATH_SIZE), QRV_EINVAL);
    quvlib_free(o, nullptr);
    quvlib_free(d, nullptr);
}

/* Real programs: three files, the public key line, an empty pass phrase, a
 * dropbear key that holds the same key; made again over old files. */
TEST_F(Keys, KeyPairFromRealPrograms) {
    fill(2, TUNNEL_WEB, 7);
    std::string k = keys + "/webtunn_3";
    // The second argument asks for loading only, the third for a dropbear key as well.
    ASSERT_EQ(gen_key(2, 0, 1), 0);
    // The private key, its .pub and the .dropb file, with nothing temporary left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), {}), 3);
    std::string pub = read_file(k + ".pub");
    EXPECT_EQ(std::string(tunnels[2].public_key), first_line(pub));
    EXPECT_TRUE(std::string(tunnels[2].public_key).ends_with(" tavikw_webtunn3\n"));
    EXPECT_EQ(mode(k), 0600u);
    EXPECT_EQ(mode(k + ".dropb"), 0600u);
    /* Not encrypted: the public half comes out with an empty pass phrase. */
    RunResult y = run_program({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", k});
    EXPECT_EQ(y.status, 0) << y.err;
    RunResult db = run_program({"/usr/bin/dropbearkey", "-y", "-f", k + ".dropb"});
    ASSERT_EQ(db.status, 0) << db.err;
    // Cuts the comment off at the last blank and keeps the type and the key data. dropbearkey may
    // print another comment, so only this part can be compared.
    std::string blob = pub.substr(0, pub.rfind(' '));
    EXPECT_NE(db.out.find(blob), std::string::npos);

    ASSERT_EQ(gen_key(2, 0, 0), 0); /* old files go first: ssh-keygen would ask */
    EXPECT_NE(std::string(tunnels[2].public_key), first_line(pub));
    // The old dropbear file goes even though no new one was asked for. It would hold a key that no
    // longer belongs to the pair.
    EXPECT_FALSE(std::filesystem::exists(k + ".dropb"));
    EXPECT_EQ(with("Generating ssh keypair").size(), 2u);
}

TEST_F(Keys, ReadOnlyLoadsOnlyWhatExists) {
    fill(2, TUNNEL_WEB, 7);
    std::string k = keys + "/webtunn_3";
    EXPECT_EQ(gen_key(2, 1, 0), QRV_EINIT);
    EXPECT_EQ(with("Keyfile " + k + " for tunnel does not exist!").size(), 1u);
    ASSERT_EQ(gen_key(2, 0, 0), 0);
    std::string line = tunnels[2].public_key;
    quvlib_free(tunnels[2].public_key, nullptr);
    // Cleared so that a key seen afterwards must have come from the file.
    tunnels[2].public_key = nullptr;
    // The last pair was made without a .dropb file, so loading for dropbear fails, and public_key
    // stays null although the OpenSSH key could be read.
    EXPECT_EQ(gen_key(2, 1, 1), QRV_EINIT); /* a dropbear device: only the OpenSSH key */
    EXPECT_EQ(tunnels[2].public_key, nullptr);
    EXPECT_EQ(gen_key(2, 1, 0), 0);
    EXPECT_EQ(std::string(tunnels[2].public_key), line);
}

/* Steps on one authorized_keys file of a web and an SSH slot with the same
 * number, among lines of others. */
TEST_F(Keys, AuthorizedKeysLines) {
    // Just the key line and the port are filled in, which is what manage_auth_key() needs here.
    // The keys are literals and must not be freed.
    T_tunnelinfo web{}, ssh{};
    web.public_key = const_cast<char*>("ssh-rsa AAAAweb tavikw_webtunn3\n");
    web.device_port = 28323;
    ssh.public_key = const_cast<char*>("ssh-rsa AAAAssh tavikw_sshtunn3\n");
    ssh.device_port = 28324;
    const std::string R = "restrict,port-forwarding,permitlisten=\"localhost:";
    // The whole line expected for a slot. Listening and opening are limited to the slot's own
    // port, under both names of the loopback host, since sshd compares the host as written. The
    // forced command leaves no shell.
    const std::string W = R + "28323\",permitlisten=\"127.0.0.1:28323\",permitopen=\"localhost:"
                              "28323\",permitopen=\"127.0.0.1:28323\",command=\"/bin/false\" "
                              "ssh-rsa AAAAweb tavikw_webtunn3\n";
    const std::string S = R + "28324\",permitlisten=\"127.0.0.1:28324\",permitopen=\"localhost:"
                              "28324\",permitopen=\"127.0.0.1:28324\",command=\"/bin/false\" "
                              "ssh-rsa AAAAssh tavikw_sshtunn3\n";
    const std::string F = "ssh-ed25519 AAAAmine admin@host\nnoblank\n";
    const char* MISSING = "<missing>";
    struct Step {
        const char* name;
        std::string before; /* MISSING: no file */
        T_tunnelinfo* slot;
        int add, rv;
        // A slot's line is found by the comment at its end, here tavikw_webtunn3 or
        // tavikw_sshtunn3. Adding first removes the old line, so the file keeps one, and the new
        // line goes to the end. A last line without a newline is not taken for the slot's own, and
        // adding ends it first.
        std::string after;
    } steps[] = {
        {"removal from a missing file", MISSING, &web, 0, QRV_ENOMATCH, ""},
        {"add to a missing file", MISSING, &web, 1, 0, W},
        {"add again: one line", F + W, &web, 1, 0, F + W},
        {"duplicates go", W + F + W, &web, 0, 0, F},
        {"the other slot stays", F + S + W, &web, 0, 0, F + S},
        {"both slots", F, &ssh, 1, 0, F + S},
        {"not there: unchanged", F + S, &web, 0, 0, F + S},
        {"last line without end kept", F + "ssh-rsa AAAAweb tavikw_webtunn3", &web, 0, 0,
         F + "ssh-rsa AAAAweb tavikw_webtunn3"},
        {"and not joined to a new line", "x tavikw_webtunn3", &web, 1, 0,
         "x tavikw_webtunn3\n" + W},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Each step starts from its own content and not from what the step before left.
        std::filesystem::remove(ak);
        if (s.before != MISSING)
            write_file(ak, s.before);
        EXPECT_EQ(manage_auth_key(s.slot, s.add), s.rv);
        EXPECT_EQ(read_file(ak), s.after);
        // Holds for the removal from a missing file too, so that step leaves an empty file with
        // this mode behind.
        EXPECT_EQ(mode(ak), 0600u);
    }
    T_tunnelinfo noblank{};
    // Without a blank there is no comment to recognise the line by later, so the key is refused.
    noblank.public_key = const_cast<char*>("ssh-rsa-AAAA\n");
    EXPECT_EQ(manage_auth_key(&noblank, 1), QRV_EINVDATA);
    EXPECT_EQ(manage_auth_key(nullptr, 1), QRV_EINVAL);
    // With the directory gone the file cannot be created, which is the failure looked for here.
    std::filesystem::remove_all(home + "/.ssh");
    EXPECT_EQ(manage_auth_key(&web, 1), QRV_EFAIL);
    EXPECT_EQ(with("Unable to open authorized keys file").size(), 1u);
}

/* The first line read from 127.0.0.1:port, "" when nothing answers. */
std::string fetch(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, (sockaddr*)&a, sizeof a) == 0) {
        char buf[64];
        pollfd p{fd, POLLIN, 0};
        // Waits at most 2 seconds, so a server that accepts but sends nothing also gives "".
        if (poll(&p, 1, 2000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.assign(buf, n);
        }
    }
    close(fd);
    return got;
}

/* Debian's sshd as root on a free loopback port with its own configuration
 * and host key; the test's authorized_keys. StrictModes is off: the tree
 * may lie under /tmp, whose mode it refuses; the files' own modes are
 * checked above. */
TEST_F(Keys, SlotKeyOpensItsForwardAndNoShell) {
    int sshport = free_port(), devport = free_port();
    ASSERT_GT(sshport, 0);
    ASSERT_GT(devport, 0);
    set("PORT_OFFSET=" + std::to_string(devport - 8321 - 2));
    // Slot 2 gets PORT_OFFSET + 8321 + 2, so the offset is worked out backwards from the free
    // port. For devport 40000 it is 31677. The settings were already loaded in SetUp and have to
    // be read again.
    reload();
    fill(2, TUNNEL_WEB, 7);
    ASSERT_EQ(tunnels[2].device_port, devport);
    ASSERT_EQ(gen_key(2, 0, 0), 0);
    ASSERT_EQ(manage_auth_key(&tunnels[2], 1), 0);

    std::string hostkey = inst.path + "/hostkey", conf = inst.path + "/sshd_config";
    ASSERT_EQ(
        run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey}).status,
        0);
    mkdir("/run/sshd", 0755); /* sshd's privilege separation directory */
    write_file(conf, "Port " + std::to_string(sshport) + "\nListenAddress 127.0.0.1\nHostKey " +
                         hostkey + "\nPidFile " + inst.path + "/sshd.pid\nAuthorizedKeysFile " +
                         ak +
                         "\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                         "UsePAM no\nAllowTcpForwarding yes\nGatewayPorts no\n");
    // -D keeps sshd in the foreground, so the process started here is the one to signal at the
    // end. -e sends its log to stderr.
    const char* sshd_argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), nullptr};
    pid_t sshd = quvlib_spawn_start(sshd_argv, nullptr, -1);
    ASSERT_GT(sshd, 0);
    // sshd sends its version line first, so any answer means it is ready. Tries 50 times with 100
    // ms between them.
    for (int i = 0; i < 50 && fetch(sshport).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::string key = keys + "/webtunn_3", sp = std::to_string(sshport);
    // BatchMode keeps ssh from asking questions, and IdentitiesOnly keeps it from offering other
    // keys, so a login proves the slot key. ExitOnForwardFailure turns a refused forward into an
    // exit.
    auto ssh = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {"/usr/bin/ssh",
                                      "-i",
                                      key,
                                      "-p",
                                      sp,
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "IdentitiesOnly=yes",
                                      "-o",
                                      "StrictHostKeyChecking=no",
                                      "-o",
                                      "UserKnownHostsFile=/dev/null",
                                      "-o",
                                      "ExitOnForwardFailure=yes"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    LoopbackServer device("device web\n");
    std::string fwd = std::to_string(devport) + ":127.0.0.1:" + std::to_string(device.port);
    std::vector<std::string> tun = ssh({"-N", "-R", fwd, "root@127.0.0.1"});
    // Holds pointers into the strings of tun, which must stay unchanged until the client is
    // started.
    std::vector<const char*> targv;
    for (const std::string& s : tun)
        targv.push_back(s.c_str());
    targv.push_back(nullptr);
    pid_t client = quvlib_spawn_start(targv.data(), nullptr, -1);
    std::string got;
    // The forward opens some time after the client starts. Until then connecting to devport fails
    // and fetch() gives "".
    for (int i = 0; i < 100 && got.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = fetch(devport);
    }
    EXPECT_EQ(got, "device web\n"); /* the slot's own remote forward works */
    kill(client, SIGTERM);
    quvlib_spawn_wait(client, "ssh", 10);

    /* No command, no shell: the forced command runs instead. */
    RunResult sh = run_program(ssh({"root@127.0.0.1", "echo", "shell-open"}));
    EXPECT_EQ(sh.out.find("shell-open"), std::string::npos);
    // 1 is the exit status of /bin/false passed on by ssh. A failed login would give 255, so this
    // also shows that the key was accepted.
    EXPECT_EQ(sh.status, 1) << sh.err;
    /* Any other listening port is refused. */
    RunResult other = run_program(
        ssh({"-N", "-R", std::to_string(free_port()) + ":127.0.0.1:1", "root@127.0.0.1"}));
    // 255 is ssh's own failure status. The target port 1 does not matter, as the listening port is
    // refused first.
    EXPECT_EQ(other.status, 255);
    EXPECT_NE(other.err.find("remote port forwarding failed"), std::string::npos) << other.err;
    kill(sshd, SIGTERM);
    EXPECT_GE(quvlib_spawn_wait(sshd, "sshd", 10), 0);
}

} // namespace
