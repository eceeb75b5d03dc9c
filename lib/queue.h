/* queue.h -- the message queue: a fixed ring of message slots carrying small
 * messages from any number of writer threads to exactly one reader thread.
 * Writers are serialised by write_lock; the indices and the state are atomic,
 * so the reader, which never locks, only ever sees complete messages.
 * Only the reader empties slots (msg_fetch, msg_delete, flush and
 * deregister_reader): the reader takes no lock, so a slot emptied by another
 * thread can be freed under it. */
#pragma once

#include <atomic>
#include <mutex>

#include "mem.h"

enum T_msgtype : int {
    MSGT_NONE = 0, /* not a message: refused by copy_message */
    MSGT_EVENT = 1,
    MSGT_DATA = 2,   /* firmware download request */
    MSGT_TUNCMD = 3, /* tunnel command */
};

/* Copied by value into and out of the queue. A successful write hands
 * content_p over with the message; the reader that fetches it frees it. */
struct T_message {
    T_msgtype message_type;
    int content;
    int content2;
    char* content_p;
};

enum T_queue_status : int {
    QS_INVALID = 0,        /* not a valid queue */
    QS_SETUP = 1,          /* both credentials set, not yet enabled */
    QS_RUNNING = 2,        /* messages flow */
    QS_MISSING_READER = 3, /* only a writer */
    QS_MISSING_WRITER = 4, /* only a reader */
    QS_VAIN = 5,           /* neither */
    QS_SHUTDOWN = 6,       /* final */
};

enum T_queue_wait : int {
    QOP_SYNC = 0,  /* poll every 10 ms until possible */
    QOP_ASYNC = 1, /* fail at once: QRV_EFULL / QRV_EEMPTY */
};

class queue {
  public:
    queue(T_memcaller_source* caller, int reader_secret, int writer_secret, int elems);
    ~queue();
    queue(const queue&) = delete;
    queue& operator=(const queue&) = delete;

    int register_writer(int my_reader_secret, int new_writer_secret);
    int register_reader(int my_writer_secret, int new_reader_secret);
    int enable(int my_reader_secret, int my_writer_secret);
    int deregister_reader(T_memcaller_source* caller, int my_reader_secret);
    int deregister_writer(int my_writer_secret);
    int free_cap(int my_writer_secret);
    int check_anymsg();
    int msg_write(T_memcaller_source* caller, int my_writer_secret, T_message* message,
                  T_queue_wait mode);
    /* *message must be NULL; it receives a new record the caller frees, with its
     * text. QRV_EEMPTY also when the slot was found emptied. */
    int msg_fetch(T_memcaller_source* caller, int my_reader_secret, T_message** message,
                  T_queue_wait mode, const int* reqid);
    /* Frees the record in one slot, not its text. */
    void msg_delete(T_memcaller_source* caller, int index);
    /* Drops every waiting message with its text. */
    void flush(T_memcaller_source* caller);

  private:
    int register_side(const char* fname, int my_other, int other, int new_own, int* own,
                      T_queue_status only_other, T_queue_status only_own);
    void drop_all(T_memcaller_source* caller);

    T_message** message_buffer;      /* buffer_elems slots, each NULL or owning a record */
    int buffer_elems;                /* >= 2; holds at most buffer_elems - 1 messages */
    std::atomic<int> reader_pointer; /* next slot to read; empty when == writer_pointer */
    std::atomic<int> writer_pointer; /* next slot to write; full when next == reader_pointer */
    int reader_secret;               /* 0: no reader */
    int writer_secret;               /* 0: no writer */
    int min_id, max_id, ass_id;      /* reserved for message numbering */
    std::atomic<T_queue_status> status;
    std::mutex write_lock; /* every write, from its state test on */
};

/* A new record with the same four fields (the text pointer shared); NULL for a
 * NULL message or MSGT_NONE. */
T_message* copy_message(T_memcaller_source* caller, const T_message* msg);
/* Constant name of a message type. */
const char* msgtypestring(T_msgtype type);
/* "MSGDUMP: ..." as a new text (also in *msgbuf when given) the caller frees;
 * for a NULL msg or a used *msgbuf a constant text that must not be freed. */
char* msgdump(T_memcaller_source* caller, const T_message* msg, char** msgbuf);
