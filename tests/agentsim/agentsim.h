/* agentsim.h -- a simulated device agent: it registers with the daemon,
 * pushes data files of a ZT-Veka-like router (with its configuration
 * archives when asked), reads the answers and follows their commands.
 * Plain sockets on loopback, one request per connection. */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace agentsim {

/* What the agent and the server must agree on. */
struct Config {
    int port = 0;
    std::string server_id;
    bool proxied = true; /* paths under /p/ as the front proxy forwards them */
    std::string sect_start = "<<<", sect_end = ">>>", separator = "|";
    std::string ssect_start = "<<-", ssect_end = "->>";
    std::string datadir = "opt/atavikw/data"; /* archive entries: datadir/file */
    std::string defaults_file = "defaults_merged.txt";
    std::string config_file = "config_merged.txt";
    int timeout_ms = 15000; /* per request */
    /* Tunnels: the server's SSH login, the directory the slot key fetched
     * from the server is kept in for the ssh client, and the device's web
     * interface the tunnel forwards to. */
    std::string ssh_user = "root";
    std::string key_dir;
    int web_port = 80;
};

/* One form field; a file field has a file name and a content type. */
struct Field {
    std::string name, content, filename, type;
};

/* An answer as received. code is -1 when the body carries none. */
struct Answer {
    int status = 0; /* HTTP status; 0 when no answer came */
    std::string body;
    int code = -1;
    std::string text;
    int delay = -1;
    std::string content; /* after CR LF */
    bool ok() const {
        return status == 200 && code == 0;
    }
};

/* One POST on a fresh connection; status 0 when it failed. */
Answer post(const Config& cfg, const std::string& path, const std::vector<Field>& fields);
/* The multipart request post() sends, as bytes. */
std::string request_text(const Config& cfg, const std::string& path,
                         const std::vector<Field>& fields, const std::string& boundary);
/* Splits the body into code, text, delay and content. */
void parse_body(Answer& a, bool with_code);

/* A gzip-compressed tar archive holding one file. */
std::string tgz(const std::string& path, const std::string& text);

/* Tunnel states the agent reports ("g_tunstat"). */
/* A child process owned by one agent: a copy of the agent owns none. */
struct Child {
    int pid = -1;
    Child() = default;
    Child(const Child&) {}
    Child& operator=(const Child&) {
        return *this;
    }
};

enum TunStat { TUN_NONE = 0, TUN_ALREADY = 1, TUN_STARTED = 2, TUN_ERROR = 3, TUN_STOPPED = 4 };

class Agent {
  public:
    Agent(const Config& cfg, std::string family, std::string machine_id);
    ~Agent();

    /* Registration (protocol 2); true when an id and tokens came back. */
    bool register_device(const std::string& preferred = "");
    /* One data push: the data file (unless cfg_only), the archives the last
     * answer asked for, and what the answer says applied. */
    Answer push();
    /* The fields of the next push, counted as sent (push() posts them). */
    std::vector<Field> next_push();
    /* Follows an answer received outside push(). */
    void take(const Answer& a);
    /* A push of the configuration archive alone. */
    Answer push_cfg_only();
    /* A push with the given fields instead of the agent's own. */
    Answer push_fields(const std::vector<Field>& fields);
    /* The data file of the next push. */
    std::string datafile() const;
    /* The same with the given tunnel state. */
    std::string datafile_with(int tunstat_now) const;
    /* A file download of the given name (sec_token sent when not empty);
     * the body is the file's bytes when the status is 200. */
    Answer fetch(const std::string& name, const std::string& sec_token = "") const;

    const Config cfg;
    const std::string family;
    const std::string machine_id;
    std::string devid, token, cert;

    /* Device state the report carries. */
    long clock_offset = 0; /* device clock minus the host's, seconds */
    std::string hostname = "zt-router";
    std::string firmware = "2.1.7";
    std::string iccid = "8942000000000000001";
    std::string serial;            /* "ZV" and the letters and digits of the machine id */
    std::set<std::string> scripts; /* installed custom scripts, "id.version" */
    std::map<std::string, std::string> script_code; /* "id.version" -> code fetched */
    std::string tunnel_key;                         /* the slot's private key as fetched */
    std::string package;                            /* the upgrade package as fetched */
    int fetch_failures = 0; /* downloads told to be made that did not succeed */
    /* The agent version reported, and what an UPGRADE installs ("": the
     * upgrade is refused, as by a broken package). */
    std::string appversion = "2.0.1";
    std::string upgrade_to = "2.0.1";
    /* Agent-profile values the agent runs with: its defaults, then what the
     * answers set. */
    std::map<std::string, std::string> settings = {{"g_time_ping", "10"},
                                                   {"g_time_reg", "260"},
                                                   {"g_time_fall", "60"},
                                                   {"g_num_smallcycles", "5"},
                                                   {"g_num_conntol", "5"}};
    /* The tunnel: what the next report says, its type, and the ssh client. */
    int tunstat = TUN_NONE;
    int tuntype = 0;
    Child tunnel;
    std::map<std::string, std::string> config = {
        {"NET_LAN_IP", "192.168.1.1"}, {"NET_LAN_MASK", "255.255.255.0"}, {"SYS_TZ", "UTC"}};
    std::map<std::string, std::string> defaults = config;
    std::string reported_host; /* overrides hostname in the report when set */
    uint64_t pushes = 0;       /* pushes sent; also the value that changes at every push */
    uint64_t rx = 1000, tx = 500;
    long boot_time;
    bool want_cfg = false, want_def = false;
    std::vector<std::string> commands; /* command lines of the latest answer */

    /* Ends the tunnel's ssh client, if any. */
    void stop_tunnel();

  private:
    /* Follows the data file of an answer. */
    void apply(const std::string& content);
    /* "TUNNEL type sshport devport otp keyfile": the ssh client forwarding
     * the server's devport to the device's web interface. */
    void start_tunnel(const std::string& args);
    /* The tunnel state of this push's report, and the one after it. */
    int report_tunnel();
    std::vector<Field> base_fields() const;
};

} // namespace agentsim
