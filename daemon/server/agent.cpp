/* agent.cpp -- the agent protocol handler: the request's field dump, the
 * dispatch to registration, connection check and certificate update, and
 * the one answer tail every agent request ends in, with its timing line. */
#include "agent.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "agent_answer.h"
#include "agent_push.h"
#include "config.h"
#include "export.h"
#include "registry.h"

// Takes one parsed agent request from its type check to the written answer. process_request sets
// up a T_agent_answer, hands it to the handler for the request type and always finishes an
// accepted request in answer_tail. The handlers leave their result, content and flags in that
// structure, including whether the device's update lock is still held. The tail then adds the
// export, releases the lock, writes the answer and logs the timing. The small helpers for server
// id, numbers, secrets and slot state do the checks on request fields.
static char agent_caller[] = "process_request";
static const T_memcaller_source agent_source = {agent_caller, nullptr};

// Microseconds on the monotonic clock, so differences stay right when the system time is changed.
// 2 s and 5,000,000 ns give 2,005,000.
static long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Marks beyond RVEC_POINTS are counted but not stored, which lets rvec_text see that some were
// lost. The label is kept as a pointer, so it has to outlive the vector; string literals do.
void rvec_mark(T_rvector* v, const char* label) {
    if (v->elems < RVEC_POINTS) {
        v->us[v->elems] = now_us();
        v->label[v->elems] = label;
    }
    v->elems++;
}

// buf must hold RVEC_TEXT + 1 bytes. Each entry is the time since the mark before it, with the
// label of the mark that ends the step: marks at 100 and 350, the second labelled Qbeg, give
// "250-Qbeg,". The first mark is just the starting point, so the loop begins at 1. The three
// leading blanks leave room for the flags set at the end.
void rvec_text(const T_rvector* v, char* buf) {
    size_t o = (size_t)snprintf(buf, RVEC_TEXT + 1, "   ");
    int n = v->elems < RVEC_POINTS ? v->elems : RVEC_POINTS;
    bool cut = false;
    for (int i = 1; i < n; i++) {
        char e[64];
        int l = v->label[i]
                    ? snprintf(e, sizeof e, "%lld-%s,", v->us[i] - v->us[i - 1], v->label[i])
                    : snprintf(e, sizeof e, "%lld,", v->us[i] - v->us[i - 1]);
        // snprintf returns the length the text would have had, even when it was cut to fit e.
        // Capping l keeps the copy below to RVEC_ENTRY bytes.
        if (l > RVEC_ENTRY) {
            l = RVEC_ENTRY;
            cut = true;
        }
        // An entry that does not fit whole ends the text, which keeps o within RVEC_TEXT and
        // leaves the last byte for the terminator.
        if (o + (size_t)l > RVEC_TEXT)
            break;
        memcpy(buf + o, e, (size_t)l);
        o += (size_t)l;
    }
    buf[o] = '\0';
    // A "!" in the first place means more marks than could be stored, in the second place an entry
    // that was shortened.
    if (v->elems > RVEC_POINTS)
        buf[0] = '!';
    if (cut)
        buf[1] = '!';
}

static std::once_flag agent_once;
static const char* servid_text = "";
static size_t servid_len = 0;
static char certpath[4096];

/* Both are fixed for the run; whichever request comes first sets them, once. */
static void agent_init_once() {
    servid_text = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_SERVID);
    servid_len = strlen(servid_text);
    snprintf(certpath, sizeof certpath, "%s/ssl/server.pem",
             get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_BINDIR));
}

// call_once makes other threads wait until the first caller has filled in the values, so they can
// be read without a lock afterwards. len may be null.
const char* agent_servid(size_t* len) {
    std::call_once(agent_once, agent_init_once);
    if (len)
        *len = servid_len;
    return servid_text;
}

const char* agent_certpath() {
    std::call_once(agent_once, agent_init_once);
    return certpath;
}

int agent_servid_check(T_request* req, int area, const char* kind) {
    const T_request_field* f = request_get_field(req, RF_SERVID, RD_INDEX);
    if (f == nullptr) {
        quvlib_debug_area(0, area, QDL_NOTE, "Ignoring invalid %s request - server id is missing",
                          kind);
        return SERVID_MISSING;
    }
    size_t len;
    const char* mine = agent_servid(&len);
    // The lengths are compared first, so a request that carries just the beginning of our id does
    // not match. A field without content counts as another server's, not as missing.
    if (f->content && f->content_size == len && memcmp(f->content, mine, len) == 0)
        return SERVID_OURS;
    char shown[80];
    quvlib_debug_area(0, area, QDL_NOTE,
                      "Ignoring %s request for another server (server ID my/request: %s/%s)", kind,
                      mine, agent_field_log(shown, sizeof shown, f));
    return SERVID_OTHER;
}

// A missing field, empty content and text without leading digits all give 0, so callers cannot
// tell them from a sent 0. Text after the digits is ignored: "12ab" gives 12.
long agent_field_number(const T_request_field* f) {
    return f && f->content ? strtol(f->content, nullptr, 10) : 0;
}

const char* agent_field_log(char* buf, size_t size, const T_request_field* f) {
    return log_text(buf, size, f && f->content ? f->content : "");
}

// Compares all len bytes and collects the differences instead of stopping at the first one, so the
// time taken does not tell how much of the beginning was right. The length checks come first and
// keep both reads within len bytes. A missing secret or field never matches.
int agent_secret_matches(const char* held, size_t len, const T_request_field* f) {
    if (!held || !f || !f->content || f->content_size != len || strlen(held) != len)
        return 0;
    unsigned diff = 0;
    for (size_t i = 0; i < len; i++)
        diff |= (unsigned char)held[i] ^ (unsigned char)f->content[i];
    return diff == 0;
}

// A held token must be 32 hex digits to match at all. The loop stops at the end of a shorter text,
// which the length check in agent_secret_matches then refuses, so a device with an empty token
// matches nothing.
int agent_token_matches(T_devid dev, const T_request_field* f) {
    const char* held = d_devices[dev].dev_token;
    unsigned hex = 1;
    for (int i = 0; i < 32 && held[i]; i++)
        hex &= isxdigit((unsigned char)held[i]) ? 1u : 0u;
    return agent_secret_matches(held, 32, f) && hex;
}

// Both flags are tested on a single load, so they belong to the same moment. The answer is a
// snapshot and may be outdated once it is returned.
int agent_slot_live(T_devid dev) {
    uint16_t fl = device_flags(dev).load(std::memory_order_relaxed);
    return (fl & POS_USED) && !(fl & DELETED);
}

/* The log area of each kind. */
static int request_area(T_request_type t) {
    switch (t) {
    case REQ_REGISTER:
    case REQ_CONNECT:
        return QDA_DEVREG;
    case REQ_CERTUPDATE:
        return QDA_DEVSYNC;
    default:
        return QDA_DEVDATA;
    }
}

static void dump_fields(const T_request* req, int area) {
    quvlib_debug_area(0, area, QDL_DEBUG, "Incoming request: type: %d, # of fields: %d",
                      (int)req->type, (int)req->elems);
    for (int i = 0; i < req->elems; i++) {
        const T_request_field* f = &req->fields[i];
        // RD_INDEX in file marks an ordinary field. For a file part the file number is shown and
        // used for the name table, otherwise the field type.
        bool is_file = f->file != RD_INDEX;
        char shown[256];
        const char* content;
        if (is_file)
            content = "<not dumping file>";
        else if (f->type == RF_DEVTOKEN || f->type == RF_SECTOKEN)
            content = "<not logged>"; /* secrets stay out of the log */
        else
            content = log_text(shown, sizeof shown, f->content ? f->content : "");
        quvlib_debug_area(0, area, QDL_DEBUG,
                          "Field type: %d/<%s>, file?: %s, content-size: %ld, content: >>>%s<<<",
                          is_file ? (int)f->file : (int)f->type,
                          is_file ? supported_files[f->file] : supported_fields[f->type],
                          is_file ? "yes" : "no", (long)f->content_size, content);
    }
}

/* The device's export appended to the push's own content, as one new text
 * the caller frees; the device's two export texts are taken and freed. The
 * caller holds the device's update lock. */
static char* export_content(T_agent_answer* ans, T_export_taken* taken) {
    T_devid dev = ans->devid;
    const unsigned short list[1] = {dev};
    // The list holds this one device. What the export takes is noted in taken, so that answer_tail
    // can give it back if the answer cannot be written.
    data_export(list, 1, taken);
    T_device_data* d = &d_devices[dev];
    std::string out;
    if (ans->response_content) {
        // The parts follow in a fixed order with line breaks between them: own content "A",
        // configuration "B" and data "C" give "A", "B" and "C" on three lines.
        out.append(ans->response_content, ans->response_content_size);
        out += '\n';
    }
    if (d->cfgexport) {
        out += d->cfgexport;
        out += '\n';
    }
    if (d->dataexport)
        out += d->dataexport;
    if (!ans->response_content && !d->cfgexport && !d->dataexport) {
        T_devid_str ids;
        didstr_fast(ids, dev);
        quvlib_debug_area(dev, QDA_DEVDATA, QDL_DEBUG, "Empty export for device. [%d:%s]", (int)dev,
                          ids);
    }
    // The pointers are cleared along with the texts; left in place, they would be used again by
    // the next export and freed twice. The update lock keeps others away meanwhile.
    quvlib_free(d->cfgexport, &agent_source);
    quvlib_free(d->dataexport, &agent_source);
    d->cfgexport = nullptr;
    d->dataexport = nullptr;
    if (out.empty())
        return nullptr;
    char* text = quvlib_alloc(out.size() + 1, &agent_source);
    memcpy(text, out.data(), out.size());
    return text;
}

/* Writes the answer and releases what the request held; the final result. */
static ssize_t answer_tail(void* stack_anchor, T_request* req, int fd, T_agent_answer* ans,
                           int area) {
    rvec_mark(&ans->steps, "Qsyn");
    T_export_taken taken{};
    char* joined = nullptr;
    // The export needs the device's lock and an answer with a text body. For a header-only or
    // binary answer nothing is taken from the device, so nothing can get lost.
    bool exported = ans->response_prep_data_export && ans->dev_locked &&
                    !ans->response_header_only && !ans->response_binary;
    if (exported)
        joined = export_content(ans, &taken);
    // Unlocked before the write, so a slow connection does not hold up other work on the device.
    // The export therefore has to be joined into its own text before this point.
    if (ans->dev_locked)
        unlock_deviceupd(ans->devid);
    rvec_mark(&ans->steps, "Qexp");
    const char* content = exported ? joined : ans->response_content;
    size_t content_size = !content ? 0 : exported ? strlen(joined) : ans->response_content_size;
    ssize_t wrote =
        write_http_response(stack_anchor, ans->devid, fd, ans->response_http, ans->response_aerr,
                            ans->response_header_only, ans->response_binary,
                            ans->response_app_response, ans->rv, content, content_size, 0);
    rvec_mark(&ans->steps, "Qwri");
    /* The delay and the write's outcome stay apart: a failure is not a delay. */
    int werr = 0;
    if (wrote <= 0) {
        // A write that reports failure without an errno, or returns 0, is recorded as EIO. werr is
        // thus nonzero for every failed write, which the choice between restoring and freeing the
        // export relies on.
        werr = wrote < 0 && errno != 0 ? errno : EIO;
        errno = 0;
    }
    /* What the export consumed counts as delivered only with the answer. */
    if (exported && werr)
        export_restore(&taken);
    else
        export_taken_free(&taken);
    quvlib_free(joined, &agent_source);
    // The flag tells whether this answer owns the served content; without it the memory belongs to
    // someone else and must stay.
    if (ans->dealloc_served_content)
        quvlib_free(ans->served_content, &agent_source);
    quvlib_free(ans->encrypted_pem, &agent_source);

    // A write error replaces the handler's result and is shifted down by 128 to keep it apart:
    // EPIPE, 32 on Linux, becomes -96.
    ssize_t result = werr ? (ssize_t)werr - 128 : (ssize_t)ans->rv;
    char vec[RVEC_TEXT + 1];
    rvec_text(&ans->steps, vec);
    quvlib_debug_area(ans->devid, area, result != 0 ? QDL_INFO : QDL_DEBUG,
                      "Rvector: %d,%ld,%d,%d/%s %lld: %s", (int)result,
                      werr ? (long)werr : (long)wrote, (int)req->type, (int)ans->devid, ans->didstr,
                      now_us() - ans->steps.us[0], vec);
    return result;
}

/* The order in which requests were read, shared by all listeners. */
static std::atomic<uint64_t> request_order{0};

// Returns -1 without writing to fd for a null request or an unknown type. In all other cases
// answer_tail writes the answer and its result is returned.
ssize_t process_request(void* stack_anchor, T_request* req, int fd, int dcl_token) {
    const time_t atime = time(nullptr); /* the request time of a data push */
    // The number is taken before any check, so refused requests use one up as well. It rises with
    // each request and can tell apart two pushes that fall in the same second of atime.
    const uint64_t order = ++request_order;
    if (req == nullptr)
        return -1;
    // This list and the switch below belong together. A type added here but not there would reach
    // the default branch and be handled as a file request.
    if (req->type != REQ_REGISTER && req->type != REQ_CONNECT && req->type != REQ_DATAPUSH &&
        req->type != REQ_CERTUPDATE && req->type != REQ_GETFILE) {
        quvlib_debug_area(0, QDA_DEVREG | QDA_DEVDATA, QDL_ERR,
                          "Unsupported request type in process_request, dropping request.");
        return -1;
    }
    // Starts zeroed, so no lock is marked as held and no content as owned until a handler says so.
    // A handler that leaves the HTTP status alone answers with HTTP_OK.
    T_agent_answer ans{};
    ans.response_http = HTTP_OK;
    ans.response_aerr = AERR_INDEX;
    rvec_mark(&ans.steps, nullptr);
    int area = request_area(req->type);
    // The level is asked first so that the fields are not formatted for a log that would drop
    // them.
    if (checkdebug(area, QDL_DEBUG, 0))
        dump_fields(req, area);
    rvec_mark(&ans.steps, "Qbeg");

    switch (req->type) {
    case REQ_REGISTER:
        agent_register(req, &ans);
        break;
    case REQ_CONNECT:
        agent_connect(req, &ans);
        break;
    case REQ_CERTUPDATE:
        agent_certupdate(req, &ans);
        break;
    case REQ_DATAPUSH:
        agent_datapush(req, &ans, dcl_token, atime, order);
        break;
    default:
        agent_getfile(req, &ans);
        break;
    }
    // Handlers must return here and not end the request themselves, since the tail releases the
    // device's lock and the answer's texts.
    return answer_tail(stack_anchor, req, fd, &ans, area);
}
