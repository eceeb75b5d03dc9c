/* queue.cpp -- the message queue: credentials and states, the ring of slots,
 * message copies and dumps.
 * Publication order: a writer fills its slot before it stores writer_pointer
 * (release); the reader loads writer_pointer (acquire) before it reads the
 * slot, and empties the slot before it stores reader_pointer (release), which
 * a writer loads (acquire) before it reuses the slot. */
#include "queue.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "log.h"
#include "qrv.h"

// Passes message copies from writers to one reader through a ring of pointers, guarded by two
// credentials and a state. Registering both sides, or enable after a construction with both
// credentials, leads to QS_RUNNING, the one state in which msg_write and msg_fetch move messages.
// write_lock serialises writers, state changes and flush; msg_fetch runs without it and relies on
// the two atomic indexes. Copies are shallow: the text behind content_p goes from writer to queue
// to reader, and the queue frees it only when it drops waiting messages.
#define QUEUE_DEFAULT_ELEMS 24
// One slot always stays empty, because equal indexes mean an empty ring. Two slots hold one
// message; a single slot could never take any.
#define QUEUE_MIN_ELEMS 2
#define QUEUE_POLL_NS 10000000L /* 10 ms */

/* Sleeps one poll interval, resuming after signals for the time left. */
static void poll_pause() {
    struct timespec left = {0, QUEUE_POLL_NS};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
}

static int traced(const char* fname, int ret) {
    quvlib_debug_retval(QDL_DEBUG, fname, ret);
    return ret;
}

static void log_entry(const char* fname) {
    quvlib_debug_area(0, QDA_FFLOW, QDL_DEBUG, "queue: entering %s", fname);
}

queue::queue(T_memcaller_source* caller, int reader_secret, int writer_secret, int elems)
    : reader_pointer(0), writer_pointer(0), reader_secret(reader_secret),
      writer_secret(writer_secret), min_id(0), max_id(0), ass_id(0) {
    // 0 selects the default of 24 slots, which hold 23 messages; 1 or a negative number is raised
    // to the minimum.
    if (elems == 0)
        elems = QUEUE_DEFAULT_ELEMS;
    if (elems < QUEUE_MIN_ELEMS)
        elems = QUEUE_MIN_ELEMS;
    buffer_elems = elems;
    // A null pointer marks an empty slot, and drop_all tests every slot, even one never written,
    // so the array must start out zeroed.
    message_buffer = (T_message**)quvlib_alloc(sizeof(T_message*) * elems, caller);
    // A credential of 0 stands for an absent side throughout the class.
    if (reader_secret && writer_secret)
        status = QS_SETUP;
    else if (reader_secret)
        status = QS_MISSING_WRITER;
    else if (writer_secret)
        status = QS_MISSING_READER;
    else
        status = QS_VAIN;
}

queue::~queue() {
    // Must come before the array is freed, since it walks the slots.
    drop_all(nullptr);
    quvlib_free(message_buffer, nullptr);
}

/* Registers one side (its credential *own) while the other side proves itself
 * with my_other. only_other: the state with just the other side present;
 * only_own: the state with just this side. Called with write_lock held. */
int queue::register_side(const char* fname, int my_other, int other, int new_own, int* own,
                         T_queue_status only_other, T_queue_status only_own) {
    T_queue_status st = status.load();
    // Both credentials were set at construction, so this only checks the other side's; new_own is
    // not stored, and the state waits for enable.
    if (st == QS_SETUP)
        return traced(fname, my_other == other ? 0 : QRV_EAUTH);
    if (st == QS_RUNNING || st == only_own)
        return traced(fname, QRV_EQTAKEN);
    if (st == QS_SHUTDOWN)
        return traced(fname, QRV_EFINAL);
    if (st != only_other && st != QS_VAIN)
        return traced(fname, QRV_EFAIL);
    // From QS_VAIN there is no other side yet, so my_other goes unchecked.
    if (st == only_other && my_other != other)
        return traced(fname, QRV_EAUTH);
    // 0 would make the registered side look absent.
    if (new_own == 0)
        return traced(fname, QRV_EINVAL);
    *own = new_own;
    // From QS_VAIN, register_writer leads to QS_MISSING_READER; register_reader with that writer's
    // credential then leads to QS_RUNNING.
    status = st == only_other ? QS_RUNNING : only_own;
    return traced(fname, 0);
}

int queue::register_writer(int my_reader_secret, int new_writer_secret) {
    log_entry(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> hold(write_lock);
    return register_side(__PRETTY_FUNCTION__, my_reader_secret, reader_secret, new_writer_secret,
                         &writer_secret, QS_MISSING_WRITER, QS_MISSING_READER);
}

int queue::register_reader(int my_writer_secret, int new_reader_secret) {
    log_entry(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> hold(write_lock);
    return register_side(__PRETTY_FUNCTION__, my_writer_secret, writer_secret, new_reader_secret,
                         &reader_secret, QS_MISSING_READER, QS_MISSING_WRITER);
}

int queue::enable(int my_reader_secret, int my_writer_secret) {
    std::lock_guard<std::mutex> hold(write_lock);
    if (my_reader_secret != reader_secret || my_writer_secret != writer_secret)
        return traced(__PRETTY_FUNCTION__, QRV_EAUTH);
    // Only QS_SETUP can be enabled, so a second call gets QRV_EINAPPR. In QS_VAIN two zeros match
    // the credentials, and the state check refuses them here.
    switch (status.load()) {
    case QS_SETUP:
        status = QS_RUNNING;
        return traced(__PRETTY_FUNCTION__, 0);
    case QS_RUNNING:
    case QS_MISSING_READER:
    case QS_MISSING_WRITER:
    case QS_VAIN:
        return traced(__PRETTY_FUNCTION__, QRV_EINAPPR);
    case QS_SHUTDOWN:
        return traced(__PRETTY_FUNCTION__, QRV_EFINAL);
    default:
        return traced(__PRETTY_FUNCTION__, QRV_EFAIL);
    }
}

int queue::deregister_reader(T_memcaller_source* caller, int my_reader_secret) {
    log_entry(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> hold(write_lock);
    // After deregistration the stored credential is 0, so a repeated call with 0 passes this test
    // and is stopped by the state below with QRV_ENOTREADY.
    if (my_reader_secret != reader_secret)
        return traced(__PRETTY_FUNCTION__, QRV_EAUTH);
    switch (status.load()) {
    case QS_RUNNING:
        // The state changes before the messages go, so a fetch still polling finds the queue not
        // running and gives up.
        status = QS_MISSING_READER;
        drop_all(caller); /* nobody will fetch them */
        break;
    case QS_MISSING_WRITER:
        status = QS_VAIN;
        break;
    default:
        return traced(__PRETTY_FUNCTION__, QRV_ENOTREADY);
    }
    reader_secret = 0;
    return traced(__PRETTY_FUNCTION__, 0);
}

int queue::deregister_writer(int my_writer_secret) {
    log_entry(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> hold(write_lock);
    if (my_writer_secret != writer_secret)
        return traced(__PRETTY_FUNCTION__, QRV_EAUTH);
    switch (status.load()) {
    case QS_RUNNING:
        // Waiting messages stay in the ring, but msg_fetch answers QRV_ENOTREADY until a new
        // writer registers.
        status = QS_MISSING_WRITER;
        break;
    case QS_MISSING_READER:
        status = QS_VAIN;
        break;
    default:
        return traced(__PRETTY_FUNCTION__, QRV_ENOTREADY);
    }
    writer_secret = 0;
    return traced(__PRETTY_FUNCTION__, 0);
}

// Counts the slots a writer can still fill, without the one kept empty. With 24 slots, writer at 5
// and reader at 3, next is 6 and the result 24 + 3 - 6 = 21; with writer at 2 and reader at 10 it
// is 10 - 3 = 7. No lock is taken, so another writer may use the space before the caller does.
int queue::free_cap(int my_writer_secret) {
    if (my_writer_secret != writer_secret)
        return traced(__PRETTY_FUNCTION__, QRV_EAUTH);
    int w = writer_pointer.load(std::memory_order_relaxed);
    int next = w + 1 == buffer_elems ? 0 : w + 1;
    int r = reader_pointer.load(std::memory_order_acquire);
    if (next == r)
        return 0;
    return next < r ? r - next : buffer_elems + r - next;
}

int queue::check_anymsg() {
    return writer_pointer.load(std::memory_order_acquire) !=
           reader_pointer.load(std::memory_order_acquire);
}

int queue::msg_write(T_memcaller_source* caller, int my_writer_secret, T_message* message,
                     T_queue_wait mode) {
    if (!message)
        return traced(__PRETTY_FUNCTION__, QRV_EINVAL);
    std::lock_guard<std::mutex> hold(write_lock);
    /* under the lock: deregistration changes the credential */
    if (my_writer_secret != writer_secret)
        return traced(__PRETTY_FUNCTION__, QRV_EAUTH);
    int w, next;
    for (;;) {
        if (status.load(std::memory_order_acquire) != QS_RUNNING)
            return traced(__PRETTY_FUNCTION__, QRV_ENOTREADY);
        // Relaxed is enough: writer_pointer is stored only in this method, under write_lock.
        w = writer_pointer.load(std::memory_order_relaxed);
        next = w + 1 == buffer_elems ? 0 : w + 1;
        if (next != reader_pointer.load(std::memory_order_acquire))
            break;
        if (mode == QOP_ASYNC)
            return traced(__PRETTY_FUNCTION__, QRV_EFULL);
        poll_pause();
    }
    // From a successful return on, the text behind content_p is no longer the writer's to free,
    // while the message structure passed in still is.
    T_message* copy = copy_message(caller, message);
    if (!copy) /* MSGT_NONE: the text stays with the writer */
        return traced(__PRETTY_FUNCTION__, QRV_EINVAL);
    message_buffer[w] = copy;
    writer_pointer.store(next, std::memory_order_release);

    /* the published copy may already be fetched and freed: dump the original */
    if (checkdebug(QDA_GENERIC, QDL_SUPERDEBUG, 0)) {
        // With a message given and no msgbuf the dump is always allocated, so it can be freed
        // below. It prints content_p as an address and never reads the text, which the reader may
        // have freed by now.
        char* dump = msgdump(caller, message, nullptr);
        quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "%s: Dumping written message: %s",
                          "msg_write", dump);
        quvlib_free(dump, caller);
    }
    return 0;
}

int queue::msg_fetch(T_memcaller_source* caller, int my_reader_secret, T_message** message,
                     T_queue_wait mode, const int* reqid) {
    (void)reqid;
    // A non-null *message is refused, so a message the caller still holds is not overwritten.
    if (!message || *message)
        return traced(__PRETTY_FUNCTION__, QRV_EINVAL);
    if (my_reader_secret != reader_secret)
        return traced(__PRETTY_FUNCTION__, QRV_EAUTH);
    int r = reader_pointer.load(std::memory_order_relaxed);
    for (;;) {
        if (status.load(std::memory_order_acquire) != QS_RUNNING)
            return traced(__PRETTY_FUNCTION__, QRV_ENOTREADY);
        if (writer_pointer.load(std::memory_order_acquire) != r)
            break;
        if (mode == QOP_ASYNC)
            return traced(__PRETTY_FUNCTION__, QRV_EEMPTY);
        poll_pause();
    }
    /* An empty slot behind a published index: the message went with a flush
     * or deletion by another thread, outside the one-reader contract. */
    T_message* copy = copy_message(caller, message_buffer[r]);
    if (!copy)
        return traced(__PRETTY_FUNCTION__, QRV_EEMPTY);
    *message = copy;
    // Frees the queue's structure but not the text, which the caller's copy now points to.
    msg_delete(caller, r);
    reader_pointer.store(r + 1 == buffer_elems ? 0 : r + 1, std::memory_order_release);
    return 0;
}

// Empties one slot and leaves the indexes and the text alone; an index out of range or an empty
// slot is ignored.
void queue::msg_delete(T_memcaller_source* caller, int index) {
    quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG, "Message deletion request (index %d).", index);
    if (index < 0 || index >= buffer_elems || !message_buffer[index])
        return;
    quvlib_free(message_buffer[index], caller);
    message_buffer[index] = nullptr;
}

/* Waiting messages still own their texts: drop both. */
void queue::drop_all(T_memcaller_source* caller) {
    for (int i = 0; i < buffer_elems; i++) {
        // The text goes first, because msg_delete frees the structure that holds its pointer.
        if (message_buffer[i])
            quvlib_free(message_buffer[i]->content_p, caller);
        msg_delete(caller, i);
    }
    // Equal indexes make the ring empty wherever the writer stands, so writer_pointer need not
    // move.
    reader_pointer.store(writer_pointer.load(std::memory_order_relaxed), std::memory_order_release);
}

void queue::flush(T_memcaller_source* caller) {
    log_entry(__PRETTY_FUNCTION__);
    // drop_all takes no lock itself: deregister_reader calls it with write_lock already held, and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(write_lock);
    drop_all(caller);
}

T_message* copy_message(T_memcaller_source* caller, const T_message* msg) {
    if (!msg || msg->message_type == MSGT_NONE) {
        quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG, "%s: NULL or invalid type message.",
                          "copy_message");
        return nullptr;
    }
    T_message* copy = (T_message*)quvlib_alloc(sizeof *copy, caller);
    *copy = *msg;
    return copy;
}

/* Names by T_msgtype value. */
static const char* const msgtype_names[] = {
    "MSGT_NONE",   /* 0 */
    "MSGT_EVENT",  /* 1 */
    "MSGT_DATA",   /* 2 */
    "MSGT_TUNCMD", /* 3 */
};

const char* msgtypestring(T_msgtype type) {
    // A type added to T_msgtype needs both its name in the table and a new upper limit here.
    if (type < MSGT_NONE || type > MSGT_TUNCMD)
        return "Invalid message type";
    return msgtype_names[type];
}

// The result belongs to the caller when a message is given and msgbuf is null or points to null.
// The two refusals below return constant text, which must not be freed.
char* msgdump(T_memcaller_source* caller, const T_message* msg, char** msgbuf) {
    if (!msg)
        return const_cast<char*>("MSGDUMP: NULL message given");
    if (msgbuf && *msgbuf)
        return const_cast<char*>(
            "MSGDUMP: invalid message buffer provided (not NULL and not *NULL)");
    const char* name = msgtypestring(msg->message_type);
    // This first pass only measures; the length leaves out the terminating zero, hence len + 1
    // below.
    int len = snprintf(nullptr, 0, "MSGDUMP: type:%s content:%d content_p:%p", name, msg->content,
                       (void*)msg->content_p);
    char* text = quvlib_alloc(len + 1, caller);
    snprintf(text, len + 1, "MSGDUMP: type:%s content:%d content_p:%p", name, msg->content,
             (void*)msg->content_p);
    if (msgbuf)
        *msgbuf = text;
    return text;
}
