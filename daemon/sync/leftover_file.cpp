/* leftover_file.cpp -- the text form of the file a stop keeps for the next
 * start: one record per line, fields one blank apart, texts "=" and the
 * bytes with blanks, control bytes and '%' as %XX ("-" for NULL), numbers
 * in decimal. The first line names the form and the daemon's version, the
 * last one counts the records, so a file cut short is never taken whole.
 *
 *   tavikwd-unwritten 2 <version>
 *   R <device> <type> <agent profile> <config profile> =<devid>
 *     =<device token> =<cert token> <machine id>
 *   K <device> <key> <value>
 *   C <device> <custom slot> <value>
 *   T <device> <statistics column> <value>
 *   I <device> <interface id> <label> <mac> <ipv4> <ipv6> <mask> <prefix>
 *     <cellular> <active> <7 counters>
 *   M <device> <module id> <1 added, 0 removed>
 *   S =<iccid> <device> <unix time>
 *   P <profile id>              then its values:
 *   V <profile id> <key id> =<value>
 *   end <records> */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "leftover.h"

#define LO_FORM "tavikwd-unwritten 2 "
#define LO_MAX_FIELDS 18 /* of the longest record; a line of more is none */

static void put_text(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    out += '=';
    for (unsigned char c : s) {
        if (c <= ' ' || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
}

static void put_opt(std::string& out, const T_lo_text& t) {
    if (t.has)
        put_text(out, t.s);
    else
        out += '-';
}

std::string leftover_render(const T_leftover& lo, const char* version) {
    std::string out = std::string(LO_FORM) + version + "\n";
    long records = 0;
    auto num = [&out](long long v) { out += ' ' + std::to_string(v); };
    for (const T_lo_reg& r : lo.regs) {
        out += 'R';
        num(r.id);
        num(r.dev_type);
        num(r.agent_profile);
        num(r.config_profile);
        for (const std::string* s : {&r.devid, &r.dev_token, &r.cert_token}) {
            out += ' ';
            put_text(out, *s);
        }
        out += ' ';
        put_opt(out, r.machine_id);
        out += '\n';
        records++;
    }
    for (const T_lo_val& v : lo.vals) {
        out += v.kind == LO_CUSTOM ? 'C' : v.kind == LO_STAT ? 'T' : 'K';
        num(v.id);
        num(v.key);
        out += ' ';
        put_opt(out, v.value);
        out += '\n';
        records++;
    }
    for (const T_lo_iface& f : lo.ifaces) {
        out += 'I';
        num(f.dev);
        num(f.id);
        for (const T_lo_text* t : {&f.label, &f.mac, &f.ipv4, &f.ipv6}) {
            out += ' ';
            put_opt(out, *t);
        }
        for (int v : {f.mask, f.pref, f.cellular, f.active})
            num(v);
        for (unsigned long long c : f.stats)
            out += ' ' + std::to_string(c);
        out += '\n';
        records++;
    }
    for (const T_lo_umod& m : lo.umods) {
        out += 'M';
        num(m.dev);
        num(m.module);
        num(m.add);
        out += '\n';
        records++;
    }
    for (const T_lo_sim& s : lo.sims) {
        out += "S ";
        put_text(out, s.iccid);
        num(s.dev);
        num(s.seen);
        out += '\n';
        records++;
    }
    for (const T_lo_prof& p : lo.profs) {
        out += 'P';
        num(p.id);
        out += '\n';
        records++;
        for (const auto& [key, value] : p.values) {
            out += 'V';
            num(p.id);
            num(key);
            out += ' ';
            put_text(out, value);
            out += '\n';
            records++;
        }
    }
    out += "end " + std::to_string(records) + "\n";
    return out;
}

static int hexval(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* A text field; 0, or -1 when it is not one. */
static int get_text(const std::string& f, T_lo_text* t, int nullable) {
    t->has = 0;
    t->s.clear();
    if (f == "-" && nullable)
        return 0;
    if (f.empty() || f[0] != '=')
        return -1;
    t->has = 1;
    for (size_t i = 1; i < f.size(); i++) {
        if (f[i] != '%') {
            t->s += f[i];
            continue;
        }
        if (i + 2 >= f.size() || hexval(f[i + 1]) < 0 || hexval(f[i + 2]) < 0)
            return -1;
        t->s += (char)(hexval(f[i + 1]) * 16 + hexval(f[i + 2]));
        i += 2;
    }
    return 0;
}

static int get_str(const std::string& f, std::string* s) {
    T_lo_text t;
    if (get_text(f, &t, 0) != 0)
        return -1;
    *s = std::move(t.s);
    return 0;
}

/* A decimal number within lo..hi; 0, or -1. */
static int get_num(const std::string& f, long long lo, long long hi, long long* v) {
    if (f.empty() || f.size() > 20)
        return -1;
    for (size_t i = f[0] == '-' ? 1 : 0; i < f.size(); i++)
        if (f[i] < '0' || f[i] > '9')
            return -1;
    if (f == "-")
        return -1;
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(f.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi)
        return -1;
    *v = n;
    return 0;
}

static int get_u64(const std::string& f, unsigned long long* v) {
    if (f.empty() || f.size() > 20 || f.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    errno = 0;
    char* end = nullptr;
    *v = strtoull(f.c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? 0 : -1;
}

static int get_int(const std::string& f, long long lo, long long hi, int* v) {
    long long n;
    if (get_num(f, lo, hi, &n) != 0)
        return -1;
    *v = (int)n;
    return 0;
}

/* One record line into out; 0, or -1. */
static int parse_record(const std::vector<std::string>& f, T_leftover* out) {
    const std::string& t = f[0];
    if (t == "R" && f.size() == 9) {
        T_lo_reg r;
        if (get_int(f[1], 1, 65534, &r.id) || get_int(f[2], 0, 255, &r.dev_type) ||
            get_int(f[3], 0, 0x7fffffff, &r.agent_profile) ||
            get_int(f[4], 0, 0x7fffffff, &r.config_profile) || get_str(f[5], &r.devid) ||
            get_str(f[6], &r.dev_token) || get_str(f[7], &r.cert_token) ||
            get_text(f[8], &r.machine_id, 1))
            return -1;
        out->regs.push_back(std::move(r));
        return 0;
    }
    if ((t == "K" || t == "C" || t == "T") && f.size() == 4) {
        T_lo_val v;
        v.kind = t == "C" ? LO_CUSTOM : t == "T" ? LO_STAT : LO_KEY;
        if (get_int(f[1], 1, 65534, &v.id) || get_int(f[2], 0, 1023, &v.key) ||
            get_text(f[3], &v.value, 1))
            return -1;
        out->vals.push_back(std::move(v));
        return 0;
    }
    if (t == "I" && f.size() == 18) {
        T_lo_iface i;
        if (get_int(f[1], 1, 65534, &i.dev) || get_int(f[2], 0, 0x7fffffff, &i.id) ||
            get_text(f[3], &i.label, 1) || get_text(f[4], &i.mac, 1) ||
            get_text(f[5], &i.ipv4, 1) || get_text(f[6], &i.ipv6, 1) ||
            get_int(f[7], -0x7fffffff, 0x7fffffff, &i.mask) ||
            get_int(f[8], -0x7fffffff, 0x7fffffff, &i.pref) || get_int(f[9], 0, 1, &i.cellular) ||
            get_int(f[10], 0, 1, &i.active))
            return -1;
        for (int c = 0; c < NDS_MAX; c++)
            if (get_u64(f[11 + c], &i.stats[c]))
                return -1;
        out->ifaces.push_back(std::move(i));
        return 0;
    }
    if (t == "M" && f.size() == 4) {
        T_lo_umod m;
        if (get_int(f[1], 1, 65534, &m.dev) || get_int(f[2], 1, 0x7fffffff, &m.module) ||
            get_int(f[3], 0, 1, &m.add))
            return -1;
        out->umods.push_back(m);
        return 0;
    }
    if (t == "S" && f.size() == 4) {
        T_lo_sim s;
        if (get_str(f[1], &s.iccid) || get_int(f[2], 1, 65534, &s.dev) ||
            get_num(f[3], 0, (1LL << 40), &s.seen))
            return -1;
        out->sims.push_back(std::move(s));
        return 0;
    }
    if (t == "P" && f.size() == 2) {
        T_lo_prof p;
        if (get_int(f[1], 1, 0x7fffffff, &p.id))
            return -1;
        out->profs.push_back(std::move(p));
        return 0;
    }
    if (t == "V" && f.size() == 4) {
        int id, key;
        std::string value;
        /* A value follows the line of its own profile. */
        if (get_int(f[1], 1, 0x7fffffff, &id) || get_int(f[2], 0, 0x7fffffff, &key) ||
            get_str(f[3], &value) || out->profs.empty() || out->profs.back().id != id)
            return -1;
        out->profs.back().values.emplace_back(key, std::move(value));
        return 0;
    }
    return -1;
}

int leftover_parse(const char* text, size_t len, const char* version, T_leftover* out) {
    *out = T_leftover{};
    std::string_view all(text, len); /* a file of a fleet's changes is large: no copy */
    size_t nl = all.find('\n');
    if (nl == std::string::npos)
        return -2;
    std::string first(all.substr(0, nl));
    if (first.compare(0, strlen(LO_FORM), LO_FORM) != 0)
        return first.compare(0, 18, "tavikwd-unwritten ") == 0 ? -1 : -2;
    if (first.substr(strlen(LO_FORM)) != version)
        return -1;
    long long records = 0;
    for (size_t at = nl + 1; at < all.size();) {
        nl = all.find('\n', at);
        if (nl == std::string::npos)
            break;
        std::string_view line = all.substr(at, nl - at);
        at = nl + 1;
        std::vector<std::string> f;
        for (size_t p = 0; f.size() <= LO_MAX_FIELDS;) {
            size_t sp = line.find(' ', p);
            f.emplace_back(line.substr(p, sp == std::string::npos ? sp : sp - p));
            if (sp == std::string::npos)
                break;
            p = sp + 1;
        }
        if (f.size() == 2 && f[0] == "end") {
            long long n;
            if (at != all.size() || get_num(f[1], 0, 1LL << 40, &n) != 0 || n != records)
                break;
            return 0;
        }
        if (parse_record(f, out) != 0)
            break;
        records++;
    }
    *out = T_leftover{};
    return -2;
}
