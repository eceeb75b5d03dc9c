/* request_read_test.cpp -- the front end's functions over received bytes:
 * the request line's classification, header framing fed in pieces, the
 * multipart split, and the answer writer's bytes over a socket pair. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../lib/logfile.h"
#include "request.h"

namespace {

// Ties one request to the lifetime of the object: request_init runs on construction and
// request_free on destruction, so a failed assertion that leaves the test early still frees it.
// exit keeps the verdict of the latest feed().
struct Taken {
    T_request req;
    T_reqread rr;
    T_urlparse_exitpoint exit;
    Taken() { request_init(&req, &rr); }
    ~Taken() { request_free(&req); }
    /* Feeds text in pieces of step bytes (0: at once). */
    T_urlparse_exitpoint feed(const std::string& text, size_t step = 0) {
        // Only the verdict is reset, not req or rr, so a second feed() continues the same request
        // where the first one stopped. UPE_INDEX means that more bytes are wanted; the first other
        // verdict ends the loop and the remaining pieces are not delivered.
        exit = UPE_INDEX;
        for (size_t o = 0; o < text.size() && exit == UPE_INDEX;) {
            // With step 7, a text of 20 bytes goes in as 7, 7 and 6. With step 0 the first piece
            // is the whole text and the loop runs once.
            size_t n = step ? std::min(step, text.size() - o) : text.size();
            exit = request_take(&req, &rr, text.data() + o, n);
            o += n;
        }
        return exit;
    }
    std::string params() const {
        // possible_params is an offset into raw_content, negative when there is no parameter text.
        // The bytes are read as a C string, so the result ends at the first NUL.
        return rr.possible_params < 0 ? "" : std::string(req.raw_content + rr.possible_params);
    }
};

std::string multipart_request(const std::string& boundary, const std::string& body,
                              const std::string& path = "/d/d") {
    // The announced length is taken from the body, so the two agree unless a test edits the
    // result. The boundary goes in as given, which lets a caller pass one with its quotes.
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n" + body;
}

std::string part(const std::string& name, const std::string& content,
                 const std::string& file = "", const std::string& type = "",
                 const std::string& eol = "\r\n") {
    // The separator is fixed to --XyZ, so a body built from these parts can be split only under
    // the boundary XyZ. An empty file or type leaves that piece of the header out altogether.
    std::string p = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!file.empty())
        p += "; filename=\"" + file + "\"";
    p += "\r\n";
    if (!type.empty())
        p += "Content-Type: " + type + "\r\n";
    return p + "\r\n" + content + eol;
}

} // namespace

class Classify : public LogFileTest {};

TEST_F(Classify, RequestLines) {
    debuglevels[QDAL_DEVDATA] = QDL_DEBUG;
    // After /d/ a single letter selects the request, so the parameters of /d/register start at
    // "egister". After /g/ a shortened name can be enough: da and setc are recognised, d alone is
    // not. A leading /p is accepted before /d/, while /p/g/dashb ends in UPE_SERVMASK.
    const struct {
        const char* line;
        T_urlparse_exitpoint exit;
        T_request_type type;
        // nullptr skips the comparison. An empty string matches whatever params() returns, because
        // the compared prefix then has length zero.
        const char* params; /* what the parameter text starts with */
    } cases[] = {
        {"POST /d/register HTTP/1.1\r\n", UPE_INDEX, REQ_REGISTER, "egister"},
        {"POST /p/d/d HTTP/1.1\r\n", UPE_INDEX, REQ_DATAPUSH, " HTTP"},
        {"GET /d/h HTTP/1.1\r\n", UPE_SERVOK, REQ_HEALTHCHECK, " HTTP"},
        {"GET /d/h\r\n", UPE_SERVOK, REQ_HEALTHCHECK, ""},
        {"GET /p/d/h HTTP/1.1\r\n", UPE_SERVOK, REQ_HEALTHCHECK, " HTTP"},
        {"GET /g/da HTTP/1.1\r\n", UPE_SERVOK, REQ_DASHBOARD, " HTTP"},
        {"GET /g/d HTTP/1.1\r\n", UPE_NOTSERV, REQ_INDEX, nullptr},
        {"GET /g/dashb?x=1 HTTP/1.1\r\n", UPE_SERVOK, REQ_DASHBOARD, "?x=1"},
        {"GET /g/setcf?optid=X HTTP/1.1\r\n", UPE_SERVOK, REQ_SETCONFIG, "?optid=X"},
        {"GET /g/setc?optid=X HTTP/1.1\r\n", UPE_SERVOK, REQ_SETCONFIG, "?optid=X"},
        {"GET /p/g/dashb HTTP/1.1\r\n", UPE_SERVMASK, REQ_DASHBOARD, nullptr},
        {"POST /g/cpupd HTTP/1.1\r\n", UPE_INDEX, REQ_CPROF_UPD, ""},
        {"POST /g/csver HTTP/1.1\r\n", UPE_INDEX, REQ_VERIFY_CS, ""},
        {"POST /g/snmpn HTTP/1.1\r\n", UPE_INDEX, REQ_SNMP_NEW, ""},
        {"PUT /d/d HTTP/1.1\r\n", UPE_PROTERR, REQ_INDEX, nullptr},
        {"POST /x/d HTTP/1.1\r\n", UPE_NOTPREF, REQ_INDEX, nullptr},
        {"POST d/d HTTP/1.1\r\n", UPE_STRUCTURE, REQ_INDEX, nullptr},
        {"POST /dd HTTP/1.1\r\n", UPE_STRUCTURE, REQ_INDEX, nullptr},
        {"POST /p\r\n", UPE_STRUCTURE, REQ_INDEX, nullptr},
        {"POST /d/\r\n", UPE_NOTSERV, REQ_INDEX, nullptr},
        {"POST /d/q HTTP/1.1\r\n", UPE_NOTSERV, REQ_INDEX, nullptr},
        {"POST /g/zzzzz HTTP/1.1\r\n", UPE_NOTSERV, REQ_INDEX, nullptr},
    };
    for (const auto& c : cases) {
        Taken t;
        t.feed(c.line);
        EXPECT_EQ(t.exit, c.exit) << c.line;
        // For a masked service only the exit is compared; the type in that row has no effect.
        if (c.exit != UPE_SERVMASK) {
            EXPECT_EQ(t.req.type, c.type) << c.line;
        }
        if (c.params) {
            EXPECT_EQ(t.params().substr(0, strlen(c.params)), c.params) << c.line;
        }
    }
    // 120 is the character code of x, and /x/d is the only row with that prefix, hence exactly one
    // line.
    EXPECT_EQ(with("Unsupported prefix: 120").size(), 1u);
    Taken nul; /* a NUL where the agent letter goes */
    // The explicit length of 20 keeps the bytes behind the NUL; built from the bare literal, the
    // string would end after "POST /d/".
    EXPECT_EQ(nul.feed(std::string("POST /d/\0 HTTP/1.1\r\n", 20)), UPE_NOTSERV);
}

TEST_F(Classify, WaitsForTheLineEnd) {
    Taken t;
    EXPECT_EQ(t.feed("GET /d/h"), UPE_INDEX);
    EXPECT_EQ(t.req.type, REQ_INDEX);
    // The line feed completes the line begun by the previous call, and it is enough without a
    // carriage return.
    EXPECT_EQ(t.feed("\n"), UPE_SERVOK);
}

class Framing : public LogFileTest {};

TEST_F(Framing, LengthsAndBoundaries) {
    debuglevels[QDAL_DEVDATA] = QDL_WARN;
    const std::string body = part("device_id", "ABCD") + "--XyZ--\r\n";
    // One byte above 4 MiB (4 * 1024 * 1024 = 4194304). No body follows, so the refusal comes from
    // the header alone.
    std::string over = "POST /d/d HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n";
    // The request line takes 20 bytes and the padding header 2109, so Content-Length starts at
    // offset 2129, past the 2048 bytes named in the log message checked below.
    std::string late = "POST /d/d HTTP/1.1\r\nX-Pad: " + std::string(2100, 'p') +
                       "\r\nContent-Length: 4\r\n\r\nabcd";
    // The rows pin both sides of the limits: a boundary of 69 characters passes and one of 70 is
    // refused, as is one of two, while XyZ passes. The 69-character row completes although its
    // body is separated by --XyZ, so completeness here comes from the length, not from the
    // separators.
    const struct {
        std::string text;
        T_urlparse_exitpoint exit;
        bool whole_only = false; /* in pieces the exact length comes first */
    } cases[] = {
        {multipart_request("XyZ", body), UPE_REQCOMP},
        {"POST /d/d HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(101, 'b'), UPE_INDEX,
         true},
        {"POST /d/d HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(99, 'b'), UPE_INDEX},
        {"POST /d/d HTTP/1.1\r\nHost: x\r\n\r\n", UPE_NOBODY},
        {"POST /d/d HTTP/1.1\r\nContent-Length:   0\r\n\r\n", UPE_REQCOMP},
        {"POST /d/d HTTP/1.1\r\nContent-Length: -1\r\n\r\n", UPE_HEADERR},
        {"POST /d/d HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", UPE_HEADERR},
        {"POST /d/d HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", UPE_HEADERR},
        {over, UPE_HEADERR},
        {late, UPE_HEADMISS},
        {multipart_request("ab", body), UPE_HEADERR},
        {multipart_request(std::string(70, 'b'), body), UPE_HEADERR},
        {multipart_request(std::string(69, 'b'), body), UPE_REQCOMP},
        {multipart_request("\"XyZ\"", body), UPE_REQCOMP},
        /* More than announced, past all slack: refused at once. */
        {"POST /d/d HTTP/1.1\r\nContent-Length: 1\r\n\r\n" + std::string(5000, 'b'),
         UPE_HEADERR, true},
    };
    for (const auto& c : cases) {
        // The verdict must not depend on how the bytes arrive: at once, one at a time so that
        // every token is cut, or in sevens.
        for (size_t step : {size_t(0), size_t(1), size_t(7)}) {
            // Fed singly, a body announced as 100 bytes is complete before its 101st byte is
            // delivered, and feed() stops there with a different verdict.
            if (step && c.whole_only)
                continue;
            Taken t;
            EXPECT_EQ(t.feed(c.text, step), c.exit) << step << " " << c.text.substr(0, 80);
        }
    }
    // The late header is fed once for each of the three step sizes and logs one line each time.
    EXPECT_EQ(with("Content-length header too late (after 2048 byte).").size(), 3u);
}

TEST_F(Framing, BoundaryAndEndMarker) {
    Taken t;
    // The edit below overwrites exactly two digits, so the body must keep a two-digit length; here
    // 74 becomes 75.
    std::string req = multipart_request("XyZ", part("device_id", "ABCD") + "--XyZ--\r\n");
    /* Announce one byte more than sent: complete only by the end marker. */
    req.replace(req.find("Length: ") + 8, 2, std::to_string(atoi(req.c_str() + req.find("Length: ") + 8) + 1));
    EXPECT_EQ(t.feed(req), UPE_INDEX);
    // The separator is kept with the two leading dashes, in the form it has in the body.
    EXPECT_EQ(std::string(t.rr.separator), "--XyZ");
    EXPECT_EQ(request_endmarker_seen(&t.req, &t.rr), 1);
    Taken u;
    u.feed("POST /d/d HTTP/1.1\r\nContent-Length: 100\r\n\r\n--XyZ--");
    // The body ends in the same bytes, but this header names no boundary, so they do not count as
    // an end marker.
    EXPECT_EQ(request_endmarker_seen(&u.req, &u.rr), 0);
}

class Multipart : public LogFileTest {
  protected:
    /* Splits the body; "" for a refusal, else "type/file/content|..." with
     * "-" for a field without content. */
    std::string split(const std::string& body) {
        Taken t;
        EXPECT_EQ(t.feed(multipart_request("XyZ", body)), UPE_REQCOMP);
        // A non-zero result becomes "refused". An empty string from this function therefore means
        // a successful split that yielded no field.
        if (request_split_multipart(&t.req, &t.rr) != 0)
            return "refused";
        std::string out;
        for (int i = 0; i < t.req.elems; i++) {
            // Type and file are printed as numbers, so the expected strings in Parts depend on the
            // enumerators' values: device_id appears as 3/3. Renumbering either enumeration means
            // updating those strings.
            const T_request_field& f = t.req.fields[i];
            out += std::to_string(f.type) + "/" + std::to_string(f.file) + "/" +
                   (f.content ? std::string(f.content, f.content_size) : "-") + "|";
            if (f.content) {
                // Content must be followed by a NUL so that it can be used as a C string. Binary
                // content may hold NULs itself, which is why the length comes from content_size.
                EXPECT_EQ(f.content[f.content_size], '\0');
            }
        }
        return out;
    }
};

TEST_F(Multipart, Parts) {
    debuglevels[QDAL_LOWLEV] = QDL_INFO;
    const std::string end = "--XyZ--\r\n";
    // Twelve bytes that nearly form a separator, broken by a NUL. They end in CR LF and part()
    // adds another, so this also checks that only the last pair is removed.
    std::string bin("\0\x01\r\n--Xy\0Z\r\n", 12);
    // An unknown field name, an unknown file name or an unexpected type ends the split without
    // refusing it: fields before that point are kept and later ones are not read. A filedata part
    // lacking its file name or its type is refused as a whole.
    const struct {
        std::string body, want;
    } cases[] = {
        {part("device_id", "ABCD") + part("device_token", "t0k") + end,
         "3/3/ABCD|4/3/t0k|"},
        {part("bogus", "x") + part("device_id", "ABCD") + end, ""},
        {part("device_id", "ABCD") + part("bogus", "x") + end, "3/3/ABCD|"},
        {part("filedata", "a=1\n", "data.txt", "text/plain") + end, "5/0/a=1\n|"},
        {part("defdata", bin, "defaults.tgz", "application/octet-stream") + end,
         "6/1/" + bin + "|"},
        {part("filedata", "a=1\n", "data.txt", "application/octet-stream") +
             part("device_id", "ABCD") + end,
         "5/0/-|"},
        {part("filedata", "a=1\n", "evil.sh", "text/plain") + end, ""},
        {part("filedata", "a=1\n", "", "text/plain") + end, "refused"},
        {part("filedata", "a=1\n", "data.txt") + end, "refused"},
        /* A lone LF before the separator is content, CR LF is not. */
        {part("device_id", "ABCD", "", "", "\n") + end, "3/3/ABCD\n|"},
        {part("device_id", "AB\r\n", "", "", "\r\n") + end, "3/3/AB\r\n|"},
        {part("device_id", "ABCD") + "--XyZ", "3/3/ABCD|"},
        {"--XyZ\r\nContent-Disposition: attachment; name=\"device_id\"\r\n\r\nx\r\n" + end,
         "refused"},
        {"--XyZ", "refused"},
        {part("device_id", "") + end, "3/3/|"},
        /* A NUL in a name is malformed, not the known name before it. */
        {part(std::string("device_id\0evil", 14), "ABCD") + end, "refused"},
        {part("filedata", "a=1\n", std::string("data.txt\0.sh", 12), "text/plain") + end,
         "refused"},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(40, 'n') +
             "\"\r\n\r\nx\r\n" + end,
         ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.body), c.want) << c.body;
    EXPECT_EQ(with("Non-supported filename received (evil.sh), skipping...").size(), 1u);
}

TEST_F(Multipart, GetField) {
    Taken t;
    t.feed(multipart_request("XyZ", part("device_id", "A") + part("filedata", "x", "data.txt",
                                                                    "text/plain") +
                                        part("device_id", "B") + "--XyZ--\r\n"));
    ASSERT_EQ(request_split_multipart(&t.req, &t.rr), 0);
    // Of two device_id parts the first one wins. Comparing with a std::string compares the text,
    // not the pointers.
    EXPECT_EQ(request_get_field(&t.req, RF_DEVID, RD_INDEX)->content, std::string("A"));
    // RF_INDEX leaves the type open and selects by file kind alone; with both arguments left open,
    // as in the next check, nothing is found.
    EXPECT_EQ(request_get_field(&t.req, RF_INDEX, RD_DATA)->type, RF_FILEDATA);
    EXPECT_EQ(request_get_field(&t.req, RF_INDEX, RD_INDEX), nullptr);
    EXPECT_EQ(request_get_field(&t.req, RF_SERVID, RD_INDEX), nullptr);
    EXPECT_EQ(request_get_field(nullptr, RF_DEVID, RD_INDEX), nullptr);
}

class Answer : public LogFileTest {
  protected:
    // Starting at -1 keeps TearDown from closing an unrelated descriptor when socketpair fails.
    int sv[2] = {-1, -1};
    void SetUp() override {
        LogFileTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    }
    void TearDown() override {
        close(sv[0]);
        close(sv[1]);
        LogFileTest::TearDown();
    }
    std::string got() {
        std::string s;
        char b[4096];
        ssize_t n;
        // The sockets are non-blocking, so read returns -1 once the buffer is drained; with
        // blocking ones this loop would hang. Draining also leaves the next case with only its own
        // bytes.
        while ((n = read(sv[1], b, sizeof b)) > 0)
            s.append(b, n);
        return s;
    }
};

TEST_F(Answer, BodyForms) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    auto text = [&](const std::string& b) {
        return ok + "Content-Length: " + std::to_string(b.size()) +
               "\r\nContent-Type: text/plain\r\n\r\n" + b;
    };
    // With an answer code the body is code, application text and delay joined by colons: 0,
    // nothing and 20 give "0::20". AERR_INDEX drops the code, so "x" gives "x:123456", the delay
    // being cut to six digits. skip_delay drops the delay with its colon, and content follows on a
    // new line.
    const struct {
        T_http_code http;
        T_aerr_code aerr;
        int header_only, binary;
        const char* app;
        int delay;
        std::string content;
        int skip_delay;
        std::string want;
    } cases[] = {
        {HTTP_OK, AERR_OK, 0, 0, "", 20, "", 0, text("0::20")},
        {HTTP_OK, AERR_NESER, 0, 0, nullptr, 3600, "", 0, text("10::3600")},
        {HTTP_OK, AERR_OK, 0, 0, "", 0, "line1\nline2", 0, text("0::0\r\nline1\nline2")},
        {HTTP_OK, AERR_INDEX, 0, 0, "JJJJ::", 3600, "", 0, text("JJJJ:::3600")},
        {HTTP_OK, AERR_INDEX, 0, 0, "{\"a\": 1}", 5, "", 1, text("{\"a\": 1}")},
        {HTTP_OK, AERR_INDEX, 0, 0, "x", 1234567, "", 0, text("x:123456")},
        {HTTP_OK, AERR_INDEX, 0, 1, nullptr, 0, std::string("\0b\r\n", 4), 1,
         ok + "Content-Length: 4\r\nContent-Type: application/octec-stream\r\n\r\n" +
             std::string("\0b\r\n", 4)},
        {HTTP_INVALID_REQUEST, AERR_INDEX, 1, 0, nullptr, 0, "", 1,
         "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {HTTP_NOT_ALLOWED, AERR_INDEX, 1, 0, nullptr, 0, "", 1, "HTTP/1.1 403 Forbidden\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Empty content has to go in as a null pointer, because a pointer with size zero makes the
        // writer send nothing, as checked after the loop.
        const char* content = c.content.empty() ? nullptr : c.content.data();
        ssize_t w = write_http_response(nullptr, 0, sv[0], c.http, c.aerr, c.header_only,
                                        c.binary, c.app, c.delay, content, c.content.size(),
                                        c.skip_delay);
        EXPECT_EQ(w, (ssize_t)c.want.size());
        EXPECT_EQ(got(), c.want);
    }
    /* Nothing is written for a bad descriptor or content without its size. */
    EXPECT_EQ(write_http_response(nullptr, 0, 0, HTTP_OK, AERR_OK, 0, 0, "", 0, nullptr, 0, 0), 0);
    EXPECT_EQ(write_http_response(nullptr, 0, sv[0], HTTP_OK, AERR_OK, 0, 0, "", 0, "x", 0, 0), 0);
    EXPECT_EQ(write_http_response(nullptr, 0, sv[0], HTTP_OK, AERR_OK, 0, 0, "", 0, nullptr, 3, 0),
              0);
    EXPECT_EQ(got(), "");
}

TEST_F(Answer, SharedTextsAreBuiltOnce) {
    std::string h = healthcheck_text();
    EXPECT_EQ(h, std::to_string(getpid()) + "/Tavikwatch 2.0.2.0 on-line");
    EXPECT_EQ(healthcheck_text(), healthcheck_text());
    EXPECT_NE(std::string(ok_jresp_text()).find("\"Code\":0"), std::string::npos);
    EXPECT_EQ(ok_jresp_text(), ok_jresp_text());
}

TEST_F(Answer, DumpFiles) {
    TempDir d;
    g_config_legacy_read = 1;
    ASSERT_EQ(process_cfg_keyval_string(QOF_LVL_DEFS, ("DATADUMPDIR=" + d.path).c_str()), 0);
    char path[4097];
    EXPECT_EQ(get_pathname(1, DDF_INDEX, path, sizeof path), -1);
    // The number is spelled with one letter per hexadecimal digit, and E is not used: 1, 2, 3, 4
    // become B, C, D, F. Device 5 below becomes AAAG for the same reason.
    ASSERT_EQ(get_pathname(0x1234, DDF_DATARESP, path, sizeof path), 0);
    EXPECT_TRUE(re_match(path, d.path + "/resp_BCDF_[0-9]{8}_[0-9]{6}_[0-9]{6}\\.dump")) << path;
    // The size includes the terminating NUL: exactly this many bytes are enough and one less is
    // discarded. It is measured on a response name but applied to a push name, so the two kinds
    // must have names of equal length.
    size_t need = strlen(path) + 1;
    EXPECT_EQ(get_pathname(0x1234, DDF_DATAPUSH, path, need), 0);
    EXPECT_EQ(get_pathname(0x1234, DDF_DATAPUSH, path, need - 1), QRV_EDISCARD);

    global_dataresponses_dump = 1;
    // The response switch has no effect for device number 0, and it does not turn on the dumping
    // of requests.
    EXPECT_EQ(dump_responses(0), 0);
    EXPECT_EQ(dump_requests(5), 0);
    write_http_response(nullptr, 5, sv[0], HTTP_OK, AERR_OK, 0, 0, "tok", 0, nullptr, 0, 0);
    // The switch is global and would otherwise stay on for later tests in this process.
    global_dataresponses_dump = 0;
    std::string sent = got();
    // The name contains the time of writing, so the file is searched for by its prefix.
    RunResult ls = run_program({"/usr/bin/find", d.path, "-name", "resp_AAAG_*"});
    std::string f = ls.out.substr(0, ls.out.find('\n'));
    ASSERT_FALSE(f.empty());
    // The dump holds the answer exactly as sent, status line and headers included.
    EXPECT_EQ(read_file(f), sent);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
