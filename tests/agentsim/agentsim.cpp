/* agentsim.cpp -- the simulated agent: multipart requests over plain
 * loopback sockets, the data file of a ZT-Veka-like router, its archives,
 * and the commands of the answers. */
#include "agentsim.h"

#include "loopback.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>

namespace agentsim {

// Readings come from the steady clock, so only the difference between two of them has a meaning. A
// deadline built on them does not move when the wall clock is set.
static long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string request_text(const Config& cfg, const std::string& path,
                         const std::vector<Field>& fields, const std::string& boundary) {
    // The body is built before the head because Content-Length must state its exact size in bytes.
    std::string body;
    for (const Field& f : fields) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + f.name + "\"";
        if (!f.filename.empty())
            body += "; filename=\"" + f.filename + "\"";
        body += "\r\n";
        if (!f.type.empty())
            body += "Content-Type: " + f.type + "\r\n";
        // The empty line ends the part's headers. The line break after the content belongs to the
        // next boundary line, so binary content such as an archive arrives byte for byte.
        body += "\r\n" + f.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    std::string head = "POST " + std::string(cfg.proxied ? "/p" : "") + path + " HTTP/1.1\r\n";
    head += "Host: 127.0.0.1:" + std::to_string(cfg.port) + "\r\n";
    head += "User-Agent: agentsim\r\n";
    head += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return head + body;
}

/* Waits for the socket until the deadline; false on time-out. */
static bool wait_fd(int fd, short events, long deadline) {
    // The time left is worked out anew on each turn, so a wait broken off by a signal goes on with
    // the remainder and not with the full time-out.
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, (int)left);
        // An error or hang-up on the socket also counts as ready here; the send or recv that
        // follows is what finds it out.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Splits the first line of the body from both ends, so the text between may itself hold colons.
// With a code, "0:a:b:30" gives code 0, text "a:b" and delay 30; without one, "x:y:60" gives text
// "x:y" and delay 60. What follows the first line break becomes the content. A first line without
// any colon leaves delay, code and text as they were.
void parse_body(Answer& a, bool with_code) {
    std::string first = a.body;
    size_t crlf = a.body.find("\r\n");
    if (crlf != std::string::npos) {
        first = a.body.substr(0, crlf);
        a.content = a.body.substr(crlf + 2);
    }
    size_t last = first.rfind(':');
    if (last == std::string::npos)
        return;
    a.delay = atoi(first.c_str() + last + 1);
    std::string rest = first.substr(0, last);
    if (with_code) {
        size_t c = rest.find(':');
        if (c == std::string::npos)
            return;
        a.code = atoi(rest.substr(0, c).c_str());
        rest = rest.substr(c + 1);
    }
    a.text = rest;
}

// Sends one request on a new connection and reads until the peer closes it or the time is up. Any
// failure before a complete response head has arrived returns the answer with its status never
// filled in, which is how callers notice it.
Answer post(const Config& cfg, const std::string& path, const std::vector<Field>& fields) {
    Answer a;
    static const char hex[] = "0123456789abcdef";
    // Sixteen random hex digits make it unlikely that the boundary occurs inside a field; the
    // contents are not searched for it.
    std::string boundary = "----agentsim";
    for (int i = 0; i < 16; i++)
        boundary += hex[random() & 15];
    std::string req = request_text(cfg, path, fields, boundary);
    // One deadline covers sending and receiving together, so a slow upload leaves less time for
    // the answer.
    long deadline = now_ms() + cfg.timeout_ms;

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return a;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)cfg.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        return a;
    }
    for (size_t sent = 0; sent < req.size();) {
        if (!wait_fd(fd, POLLOUT, deadline)) {
            close(fd);
            return a;
        }
        // MSG_DONTWAIT keeps a large request from blocking beyond the deadline, as poll only
        // promises room for some bytes. MSG_NOSIGNAL turns a connection closed by the peer into an
        // error return instead of a SIGPIPE that would end the process.
        ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            close(fd);
            return a;
        }
        sent += (size_t)n;
    }
    std::string in;
    char buf[8192];
    for (;;) {
        // A time-out while reading is not yet a failure: whatever has arrived is still examined
        // below.
        if (!wait_fd(fd, POLLIN, deadline))
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        in.append(buf, (size_t)n);
    }
    close(fd);
    size_t hend = in.find("\r\n\r\n");
    // The status line prefix is nine characters long, which is why the status number is read from
    // offset 9. A head without its closing empty line is not evaluated at all.
    if (in.compare(0, 9, "HTTP/1.1 ") != 0 || hend == std::string::npos)
        return a;
    a.status = atoi(in.c_str() + 9);
    a.body = in.substr(hend + 4);
    // The leading line break ties the match to the start of a header line, and the comparison with
    // hend rules out a match inside the body. The searched text is 18 characters long, hence the
    // offset to the number.
    size_t cl = in.find("\r\nContent-Length: ");
    if (cl != std::string::npos && cl < hend) {
        size_t n = strtoul(in.c_str() + cl + 18, nullptr, 10);
        // Only surplus bytes are cut off; a body shorter than announced is kept as received.
        if (n < a.body.size())
            a.body.resize(n);
    }
    /* Registration and connection check answer without a code. */
    parse_body(a, path != "/d/r" && path != "/d/j");
    return a;
}

// Write callback of libarchive: s is the string given to archive_write_open. Returning n reports
// the whole block as taken; a smaller number would mean a partial write.
static la_ssize_t to_string(struct archive*, void* s, const void* buf, size_t n) {
    ((std::string*)s)->append((const char*)buf, n);
    return (la_ssize_t)n;
}

// Builds a gzip-compressed tar archive with a single regular file, wholly in memory.
std::string tgz(const std::string& path, const std::string& text) {
    std::string out;
    struct archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_pax_restricted(w);
    archive_write_open(w, &out, nullptr, to_string, nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    // The size has to be known before the header is written, since tar places it ahead of the
    // data.
    archive_entry_set_size(e, (la_int64_t)text.size());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(w, e);
    archive_write_data(w, text.data(), text.size());
    archive_entry_free(e);
    // Closing writes the end of the archive and flushes the compressor through the callback, so
    // the string is complete only after this call.
    archive_write_close(w);
    archive_write_free(w);
    return out;
}

Agent::Agent(const Config& c, std::string fam, std::string mid)
    : cfg(c), family(std::move(fam)), machine_id(std::move(mid)), boot_time(time(nullptr) - 3600) {
    // The serial is derived from the machine id and so stays the same for the same machine:
    // "ab-12" gives "ZVab12". The boot time set above lies an hour back, so the first uptime
    // reported is about 3600 seconds.
    serial = "ZV";
    for (char ch : machine_id)
        if (isalnum((unsigned char)ch))
            serial += ch;
}

// Obtains the identity that later requests carry. The three members are assigned only after every
// check has passed, so a failed registration leaves an earlier identity intact.
bool Agent::register_device(const std::string& preferred) {
    std::vector<Field> f = {{"device_type", family, "", ""},
                            {"protocol_version", "2", "", ""},
                            {"machine_id", machine_id, "", ""},
                            {"server_id", cfg.server_id, "", ""}};
    if (!preferred.empty())
        f.push_back({"preferred_devid", preferred, "", ""});
    Answer a = post(cfg, "/d/r", f);
    // A negative delay counts as a refusal even when the HTTP status is 200.
    if (a.status != 200 || a.delay < 0)
        return false;
    /* id:token:certificate token */
    std::vector<std::string> parts;
    std::stringstream ss(a.text);
    for (std::string p; std::getline(ss, p, ':');)
        parts.push_back(p);
    // Exactly three parts are required, with an id of 4 and a token of 32 characters. An empty
    // certificate token is refused too, because getline yields no part after a final colon.
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 32)
        return false;
    devid = parts[0];
    token = parts[1];
    cert = parts[2];
    return true;
}

/* A section or subsection: its header line and its lines. */
struct Block {
    std::string name;
    std::vector<std::string> lines; /* subsection headers and their bodies included */
};

static void add_sub(const Config& c, Block& sect, const std::string& name,
                    const std::vector<std::string>& body) {
    // The count in this header covers the body lines alone, while the section's own count includes
    // the subsection headers. LONGSTAT below has one subsection of two lines, so its header says 3
    // and that of MODULE says 2.
    sect.lines.push_back(c.ssect_start + " " + name + c.separator + std::to_string(body.size()) +
                         " " + c.ssect_end);
    sect.lines.insert(sect.lines.end(), body.begin(), body.end());
}

static void emit(const Config& c, std::string& out, const Block& b) {
    out += c.sect_start + " " + b.name + c.separator + std::to_string(b.lines.size()) + " " +
           c.sect_end + "\n";
    for (const std::string& l : b.lines)
        out += l + "\n";
}

std::string Agent::datafile() const {
    // Shows the current tunnel state without using it up, and the push number does not advance
    // either, unlike in next_push.
    return datafile_with(tunstat);
}

std::string Agent::datafile_with(int tunstat_now) const {
    // Most readings are computed from this number, so a test can foretell them. Push 12 reports a
    // voltage of 12.2, a temperature of 40 (35 + 12 % 7) and an RSSI of -71 (70 + 12 % 11).
    const uint64_t n = pushes + 1; /* this push's number */
    const time_t now = time(nullptr);
    const long up = (long)(now - boot_time);
    const std::string num = std::to_string(n);
    Block stat{"STAT", {}};
    add_sub(cfg, stat, "SYS",
            {"Product name: ZT-Veka 500", "Firmware Version: " + firmware,
             "Serial Number: " + serial, "Supply Voltage: 12." + std::to_string(n % 10),
             "Temperature: " + std::to_string(35 + n % 7)});
    add_sub(cfg, stat, "MWAN", {"SIM: 1", "IP Address: 10.64." + std::to_string(n % 250) + ".7"});
    add_sub(cfg, stat, "MOBILE",
            {"Signal Strength: -" + std::to_string(60 + n % 20),
             "Signal Quality: " + std::to_string(10 + n % 5), "CSQ: " + std::to_string(15 + n % 9),
             "RSSI: -" + std::to_string(70 + n % 11)});
    // The byte counters grow by 4096 and 1024 with each counted push, on top of the starting
    // values rx and tx.
    add_sub(cfg, stat, "NET",
            {"wwan0/statistics/rx_bytes: " + std::to_string(rx + n * 4096),
             "wwan0/statistics/tx_bytes: " + std::to_string(tx + n * 1024),
             "wwan0/IPv4: 10.64." + std::to_string(n % 250) + ".7/30",
             "eth0/address: 00:11:22:33:44:55", "eth0/IPv4: 192.168.1.1/24",
             "eth0/statistics/rx_packets: " + num});
    add_sub(cfg, stat, "VARIOUS",
            {"uptime=\"" + std::to_string(up) + "\"", "memtotal=262144",
             "memavail=" + std::to_string(100000 + n % 1000),
             "runproc=" + std::to_string(40 + n % 5), "rootavail=" + std::to_string(5000000 + n),
             "loadavg=\"0.1" + std::to_string(n % 10) + " 0.2 0.3\"",
             "sysclock=" + std::to_string(now + clock_offset)});
    // A non-empty reported_host hides the host name that apply took from the server.
    add_sub(cfg, stat, "HOSTNAME", {reported_host.empty() ? hostname : reported_host});
    Block lstat{"LONGSTAT", {}};
    add_sub(cfg, lstat, "MODULE", {"ICCID: " + iccid + "F", "IMEI: 350000000000001"});
    Block vars{"VARS", {"g_appversion=" + appversion, "g_machid=" + machine_id}};
    for (const auto& [k, v] : settings)
        vars.lines.push_back(k + "=" + v);
    vars.lines.push_back("g_tuntype=" + std::to_string(tuntype));
    // The state comes from the parameter and not from the member, because report_tunnel has
    // already moved the member on when a push is being built.
    vars.lines.push_back("g_tunstat=" + std::to_string(tunstat_now));
    Block cust{"CUSTOM",
               {"custom_num1=" + num, "custom_txt1=push-" + num,
                "custom_flo1=" + std::to_string(n) + ".5"}};
    // The numbers are mere positions, counted anew for each data file, so a script's number can
    // change when another one is added or removed.
    int k = 1;
    for (const std::string& s : scripts)
        cust.lines.push_back("script" + std::to_string(k++) +
                             "=/opt/atavikw/scripts/custom_script_" + s);
    std::string out;
    for (const Block* b : {&stat, &lstat, &vars, &cust})
        emit(cfg, out, *b);
    return out;
}

std::vector<Field> Agent::base_fields() const {
    return {{"protocol_version", "2", "", ""},
            {"device_id", devid, "", ""},
            {"device_token", token, "", ""}};
}

// Requests one file from the server. The security token is sent only when given, as for a tunnel
// key. Failures are not counted here; the callers do that.
Answer Agent::fetch(const std::string& name, const std::string& sec_token) const {
    std::vector<Field> f = {{"server_id", cfg.server_id, "", ""},
                            {"device_id", devid, "", ""},
                            {"device_token", token, "", ""},
                            {"requested_file", name, "", ""}};
    if (!sec_token.empty())
        f.push_back({"sec_token", sec_token, "", ""});
    return post(cfg, "/d/f", f);
}

static std::string keyvals(const std::map<std::string, std::string>& m) {
    std::string s;
    for (const auto& [k, v] : m)
        s += k + "=" + v + "\n";
    return s;
}

// The answer's commands have already been carried out when this returns, including further fetches
// and the wait for a tunnel.
Answer Agent::push_fields(const std::vector<Field>& fields) {
    Answer a = post(cfg, "/d/d", fields);
    take(a);
    return a;
}

void Agent::take(const Answer& a) {
    if (a.ok())
        apply(a.content);
}

Answer Agent::push() {
    return push_fields(next_push());
}

// Building the fields changes the agent: it uses up a one-time tunnel report, clears the pending
// upload requests and counts the push. Call it once per push; the fields of a failed push are not
// restored.
std::vector<Field> Agent::next_push() {
    std::vector<Field> f = base_fields();
    // This must come before the counter is raised, since the data file takes pushes + 1 as its own
    // number.
    f.push_back({"filedata", datafile_with(report_tunnel()), "data.txt", "text/plain"});
    if (want_def)
        f.push_back({"defdata", tgz(cfg.datadir + "/" + cfg.defaults_file, keyvals(defaults)),
                     "defaults.tgz", "application/octet-stream"});
    if (want_cfg)
        f.push_back({"cfgdata", tgz(cfg.datadir + "/" + cfg.config_file, keyvals(config)),
                     "cfgbackup.tgz", "application/octet-stream"});
    want_def = want_cfg = false;
    pushes++;
    return f;
}

// Sends the configuration without a data file. It neither counts as a push nor clears a pending
// configuration request.
Answer Agent::push_cfg_only() {
    std::vector<Field> f = base_fields();
    f.push_back({"cfgdata", tgz(cfg.datadir + "/" + cfg.config_file, keyvals(config)),
                 "cfgbackup.tgz", "application/octet-stream"});
    return push_fields(f);
}

/* "NAME" of a header line "<start> NAME<sep>count <end>", or "". */
static std::string header_name(const std::string& line, const std::string& start,
                               const std::string& sep) {
    // With start "##" and separator ":", the line "## STAT:32 ##" yields "STAT": the name begins
    // at index 3 and the separator stands at 7. The count is not read.
    if (line.compare(0, start.size() + 1, start + " ") != 0)
        return "";
    size_t s = line.find(sep, start.size() + 1);
    return s == std::string::npos ? "" : line.substr(start.size() + 1, s - start.size() - 1);
}

// Walks through the answer line by line, remembering the current section and subsection, and acts
// at once on each line. A section lasts until the next section header; the counts in the headers
// are not used.
void Agent::apply(const std::string& content) {
    // The list holds the lines of the latest applied answer only. An answer that is not ok never
    // gets here and leaves the earlier list in place.
    commands.clear();
    std::string sect, sub;
    std::stringstream ss(content);
    for (std::string line; std::getline(ss, line);) {
        std::string n = header_name(line, cfg.sect_start, cfg.separator);
        if (!n.empty()) {
            sect = n;
            // A new section ends the old subsection, so a HOSTNAME left over from before cannot
            // claim lines of the next STAT section.
            sub.clear();
            continue;
        }
        n = header_name(line, cfg.ssect_start, cfg.separator);
        if (!n.empty()) {
            sub = n;
            continue;
        }
        if (sect == "CMDS") {
            commands.push_back(line);
            // The host's clock is not touched. The difference is kept and added to sysclock in the
            // data file: a time 120 seconds ahead gives an offset of 120. SENDCFG and SENDCFGDEF
            // likewise only set flags, which next_push turns into uploads.
            if (line.compare(0, 8, "TIMESET ") == 0)
                clock_offset = atol(line.c_str() + 8) - (long)time(nullptr);
            else if (line == "SENDCFG")
                want_cfg = true;
            else if (line == "SENDCFGDEF")
                want_def = true;
            else if (line == "REBOOT")
                boot_time = time(nullptr);
            else if (line.compare(0, 7, "TUNNEL ") == 0)
                start_tunnel(line.substr(7));
            else if (line.compare(0, 11, "TUNNELSTOP ") == 0 || line == "TUNNELSTOP") {
                /* Stopped is reported once, for a tunnel that ran. */
                if (tunnel.pid > 0)
                    tunstat = TUN_STOPPED;
                // This comes after the test above because it resets the pid which that test reads.
                stop_tunnel();
            } else if (line.compare(0, 8, "UPGRADE ") == 0 && !upgrade_to.empty()) {
                /* Upgraded only once the package has come. */
                Answer p = fetch(line.substr(8));
                if (p.status == 200) {
                    package = p.body;
                    // The next data file reports this as g_appversion. After a failed fetch the
                    // old version stays and only the failure is counted.
                    appversion = upgrade_to;
                } else {
                    fetch_failures++;
                }
            }
        } else if (sect == "STAT" && sub == "HOSTNAME") {
            hostname = line;
        } else if (sect == "CUSTOM") {
            commands.push_back(line);
            bool add = line.compare(0, 15, "CUSTSCRIPT_ADD ") == 0;
            bool del = line.compare(0, 15, "CUSTSCRIPT_DEL ") == 0;
            if (!add && !del)
                continue;
            std::string ref = line.substr(15); /* "id.version", "id." for a removal */
            std::string code;
            if (add) {
                /* Installed only once its code has come. */
                Answer got = fetch("custom_script_" + ref);
                if (got.status != 200) {
                    fetch_failures++;
                    // Skipping the rest keeps a previously installed version of the script in
                    // place.
                    continue;
                }
                code = got.body;
            }
            // The dot is kept in the id so that only whole ids match: "7.3" gives "7.", which fits
            // "7.2" but not "71.2".
            std::string id = ref.substr(0, ref.find('.') + 1);
            // All installed versions of the id go, so adding a version replaces the old one. erase
            // returns the next valid position, so the loop does not step on after it.
            for (auto it = scripts.begin(); it != scripts.end();)
                it = it->compare(0, id.size(), id) == 0 ? scripts.erase(it) : std::next(it);
            if (add) {
                scripts.insert(ref);
                script_code[ref] = code;
            }
        } else if (sect == "VARS") {
            // Splitting at the first equals sign lets a value contain more of them: "a=b=c" sets a
            // to "b=c". The settings stored here come back in the VARS section of later data
            // files.
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                settings[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
}

Agent::~Agent() {
    // Keeps the ssh child from outliving the agent that started it.
    stop_tunnel();
}

void Agent::stop_tunnel() {
    // The guard matters beyond saving work: kill with 0 or -1 would signal a whole process group
    // or every process it may reach.
    if (tunnel.pid <= 0)
        return;
    kill(tunnel.pid, SIGTERM);
    // Waits until the child has gone and collects it, so no zombie remains and the pid can be
    // forgotten.
    waitpid(tunnel.pid, nullptr, 0);
    tunnel.pid = -1;
}

// Fetches the slot's key, writes it to a file and starts ssh with it. Each way out leaves its
// result in tunstat for the next push. The call blocks until the forwarded port answers, ssh ends
// or the tries run out.
void Agent::start_tunnel(const std::string& args) {
    std::stringstream ss(args);
    // Arguments that are absent stay 0 or empty; the check ahead of the fork refuses them.
    int type = 0, sshport = 0, devport = 0;
    std::string otp, keyfile;
    ss >> type >> sshport >> devport >> otp >> keyfile;
    // A result of 0 means that the child still runs, so the new command is not carried out. A
    // child that has ended is collected by this same call, and a fresh start follows.
    if (tunnel.pid > 0 && waitpid(tunnel.pid, nullptr, WNOHANG) == 0) {
        tunstat = TUN_ALREADY;
        return;
    }
    tunnel.pid = -1;
    tuntype = type;
    /* The slot's key comes from the server, guarded by the command's token. */
    Answer k = fetch(keyfile, otp);
    if (k.status != 200 || k.body.empty()) {
        fetch_failures++;
        tunstat = TUN_ERROR;
        return;
    }
    tunnel_key = k.body;
    // Only the last path component is used, so "slot/k1" is written as k1 directly inside key_dir.
    size_t slash = keyfile.rfind('/');
    const std::string key =
        cfg.key_dir + "/" + (slash == std::string::npos ? keyfile : keyfile.substr(slash + 1));
    {
        /* ssh takes no key that others may read. */
        int kfd = open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The mode given to open applies only to a file it creates, so fchmod also narrows one
        // left from an earlier start. A short write counts as a failure.
        bool whole = kfd >= 0 && fchmod(kfd, 0600) == 0 &&
                     write(kfd, tunnel_key.data(), tunnel_key.size()) == (ssize_t)tunnel_key.size();
        if (kfd >= 0)
            close(kfd);
        if (!whole) {
            tunstat = TUN_ERROR;
            return;
        }
    }
    const std::string fwd = std::to_string(devport) + ":127.0.0.1:" + std::to_string(cfg.web_port);
    const std::string port = std::to_string(sshport), login = cfg.ssh_user + "@127.0.0.1";
    // BatchMode keeps ssh from waiting at a prompt nobody answers. ExitOnForwardFailure makes it
    // end when the port cannot be forwarded, which the loop below notices early.
    std::vector<std::string> argv = {"/usr/bin/ssh", "-N",
                                     "-R",           fwd,
                                     "-p",           port,
                                     "-i",           key,
                                     "-o",           "BatchMode=yes",
                                     "-o",           "IdentitiesOnly=yes",
                                     "-o",           "StrictHostKeyChecking=no",
                                     "-o",           "UserKnownHostsFile=/dev/null",
                                     "-o",           "ExitOnForwardFailure=yes",
                                     "-o",           "LogLevel=ERROR",
                                     login};
    // The pointers lead into the strings of argv, which must therefore stay unchanged until execv.
    // The list is finished before the fork, leaving the child nothing to allocate.
    std::vector<char*> av;
    for (std::string& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    if (sshport <= 0 || devport <= 0 || keyfile.empty()) {
        tunstat = TUN_ERROR;
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execv(av[0], av.data());
        // Reached only when execv fails. _exit skips the exit handlers and output buffers the
        // child inherited from its parent.
        _exit(127);
    }
    tunnel.pid = pid;
    /* Started once the server listens on the forwarded port. */
    for (int i = 0; i < 100; i++) {
        // There are up to 100 tries with pauses of 50 ms, thus about five seconds plus the time of
        // the probes.
        if (port_accepts(devport)) {
            tunstat = TUN_STARTED;
            return;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // The child has just been collected, so its pid must be dropped before stop_tunnel
            // below could signal it. After running out of tries the pid is still set, and
            // stop_tunnel ends the ssh process.
            tunnel.pid = -1;
            break;
        }
        usleep(50000);
    }
    stop_tunnel();
    tunstat = TUN_ERROR;
}

int Agent::report_tunnel() {
    /* A start, a stop or an error is reported once, then what runs. The
     * client is not watched: the server ends its side before it sends the
     * stop, and the agent learns of the stop from the command. */
    int now = tunstat;
    // Successive pushes after a start thus report started, already, already; after a stop they
    // report stopped, then none. The value from before the change is returned.
    if (now == TUN_STARTED)
        tunstat = TUN_ALREADY;
    else if (now == TUN_STOPPED || now == TUN_ERROR)
        tunstat = TUN_NONE;
    return now;
}

} // namespace agentsim
