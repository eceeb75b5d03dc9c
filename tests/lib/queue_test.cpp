/* queue_test.cpp -- the message queue's states and credentials, capacity,
 * order across the wrap, waiting modes, flushing, and the message helpers. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "mem.h"
#include "qrv.h"
#include "queue.h"

// Drives the queue through its states mainly from one thread with QOP_ASYNC, so that full, empty
// and refused calls come at known points; one test adds threads to see QOP_SYNC wait. The helpers
// build a message with a heap text, fetch and free one, and set up an enabled queue that the test
// deletes. A text passes to the queue when a write succeeds, stays with the writer when it is
// refused, and belongs to the reader once fetched.
#define R 11 /* reader credential */
#define W 22 /* writer credential */

// The text is duplicated on the heap because it is later released with quvlib_free, by the queue
// or by the reader; a literal must not go in directly. Without a text, content_p is null and a
// refused message leaves nothing to free.
static T_message msg(int content, const char* text = nullptr) {
    return T_message{MSGT_DATA, content, -content, text ? quvlib_strdup(text, nullptr) : nullptr};
}

/* Fetches one message; its content, or the error code. */
static int fetch_one(queue& q, std::string* text = nullptr) {
    // Has to be null on entry: msg_fetch refuses a pointer that is already set.
    T_message* m = nullptr;
    int ret = q.msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr);
    // Contents and error codes share the return value, so the tests send contents of 0 and up and
    // take anything negative as an error.
    if (ret < 0)
        return ret;
    int content = m->content;
    if (text)
        *text = m->content_p ? m->content_p : "(null)";
    // The reader owns both the message and its text; the text goes first because its pointer is
    // read from the message.
    quvlib_free(m->content_p, nullptr);
    quvlib_free(m, nullptr);
    return content;
}

// The constructor already has both credentials, so the two registrations succeed without changing
// anything and enable is what starts the queue. Each side names the other's credential first and
// its own second. EXPECT is used since gtest's ASSERT macros need a function returning void.
static queue* running(int elems) {
    queue* q = new queue(nullptr, R, W, elems);
    EXPECT_EQ(q->register_writer(R, W), 0);
    EXPECT_EQ(q->register_reader(W, R), 0);
    EXPECT_EQ(q->enable(R, W), 0);
    return q;
}

TEST(Queue, SlotsAndCapacity) {
    const struct {
        // One slot is kept empty, so the capacity is the slot count less one. 0 selects 24 slots,
        // giving 23; 1 and negative sizes are raised to two slots, giving 1; 5 gives 4.
        int elems, capacity;
    } cases[] = {{0, 23}, {24, 23}, {1, 1}, {-3, 1}, {2, 1}, {5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elems);
        queue* q = running(c.elems);
        EXPECT_EQ(q->free_cap(W), c.capacity);
        for (int i = 0; i < c.capacity; i++) {
            T_message m = msg(i, "text");
            // The queue keeps its own copy of the structure, so a local that ends with this pass
            // is enough; only the text changes hands.
            ASSERT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), 0);
            EXPECT_EQ(q->free_cap(W), c.capacity - i - 1);
        }
        T_message extra = msg(99, "kept by the writer");
        EXPECT_EQ(q->msg_write(nullptr, W, &extra, QOP_ASYNC), QRV_EFULL);
        quvlib_free(extra.content_p, nullptr);
        EXPECT_EQ(fetch_one(*q), 0) << "the refused write changed nothing";
        EXPECT_EQ(q->free_cap(W), 1);
        delete q; /* frees the messages still waiting, texts included */
    }
}

// Bursts of 1 and 2 alternate, so every two rounds move three messages, once round the three
// slots. The ten rounds pass 15 messages and go round five times.
TEST(Queue, OrderAcrossTheWrap) {
    queue* q = running(3);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 10; round++) {
        int burst = round % 2 + 1; /* 1 or 2: the capacity of 3 slots */
        for (int i = 0; i < burst; i++) {
            T_message m = msg(next_in, std::to_string(next_in).c_str());
            ASSERT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), 0);
            next_in++;
        }
        // The result is a flag and not a count: it is 1 for a burst of two as well.
        EXPECT_EQ(q->check_anymsg(), 1);
        for (int i = 0; i < burst; i++) {
            std::string text;
            ASSERT_EQ(fetch_one(*q, &text), next_out);
            EXPECT_EQ(text, std::to_string(next_out));
            next_out++;
        }
        EXPECT_EQ(q->check_anymsg(), 0);
    }
    delete q;
}

TEST(Queue, FetchRules) {
    queue* q = running(4);
    T_message* m = nullptr;
    EXPECT_EQ(q->msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr), QRV_EEMPTY);
    EXPECT_EQ(m, nullptr);
    T_message in = msg(5);
    ASSERT_EQ(q->msg_write(nullptr, W, &in, QOP_ASYNC), 0);
    // A set pointer might still hold a message the caller has not released, so the fetch is
    // refused instead of overwriting it.
    T_message dummy{};
    m = &dummy;
    EXPECT_EQ(q->msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr), QRV_EINVAL) << "*message set";
    EXPECT_EQ(q->msg_fetch(nullptr, R, nullptr, QOP_ASYNC, nullptr), QRV_EINVAL);
    m = nullptr;
    EXPECT_EQ(q->msg_fetch(nullptr, R + 1, &m, QOP_ASYNC, nullptr), QRV_EAUTH);
    // Message 5 is still there: none of the three refused fetches consumed it.
    EXPECT_EQ(fetch_one(*q), 5);
    /* A slot emptied behind the published index, as a flush by another thread
     * leaves it: an error, never success without a message. */
    in = msg(6);
    ASSERT_EQ(q->msg_write(nullptr, W, &in, QOP_ASYNC), 0);
    // Slot 1, because message 5 went through slot 0 and message 6 took the next one.
    q->msg_delete(nullptr, 1);
    EXPECT_EQ(q->msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr), QRV_EEMPTY);
    EXPECT_EQ(m, nullptr);
    delete q;
}

TEST(Queue, WriteRules) {
    queue* q = new queue(nullptr, R, W, 4);
    // Carries no text, so the same message can be offered to several refused writes without a
    // leak.
    T_message m = msg(1);
    EXPECT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), QRV_ENOTREADY) << "before enable";
    T_message* out = nullptr;
    EXPECT_EQ(q->msg_fetch(nullptr, R, &out, QOP_ASYNC, nullptr), QRV_ENOTREADY);
    ASSERT_EQ(q->enable(R, W), 0);
    EXPECT_EQ(q->msg_write(nullptr, W + 1, &m, QOP_ASYNC), QRV_EAUTH);
    EXPECT_EQ(q->msg_write(nullptr, W, nullptr, QOP_ASYNC), QRV_EINVAL);
    // A message of type MSGT_NONE counts as no message and is refused even though its other fields
    // are set.
    T_message not_one{MSGT_NONE, 1, 2, nullptr};
    EXPECT_EQ(q->msg_write(nullptr, W, &not_one, QOP_ASYNC), QRV_EINVAL);
    EXPECT_EQ(q->check_anymsg(), 0) << "no empty message reaches the reader";
    EXPECT_EQ(q->free_cap(W + 1), QRV_EAUTH);
    delete q;
}

/* The registration table, state by state. */
TEST(Queue, RegistrationAndEnabling) {
    { /* set up: both credentials given */
        queue q(nullptr, R, W, 4);
        EXPECT_EQ(q.register_writer(R + 1, W), QRV_EAUTH);
        // The 77 is accepted but not stored: enable below still succeeds with W.
        EXPECT_EQ(q.register_writer(R, 77), 0) << "no change";
        EXPECT_EQ(q.register_reader(W + 1, R), QRV_EAUTH);
        EXPECT_EQ(q.register_reader(W, 77), 0);
        EXPECT_EQ(q.enable(R, W + 1), QRV_EAUTH);
        EXPECT_EQ(q.enable(R, W), 0);
        /* running */
        EXPECT_EQ(q.register_writer(R, W), QRV_EQTAKEN);
        EXPECT_EQ(q.register_reader(W, R), QRV_EQTAKEN);
        EXPECT_EQ(q.enable(R, W), QRV_EINAPPR);
    }
    { /* reader only: a writer completes it, without enable */
        // A credential of 0 means that side is not there yet. The joining side must name the
        // credential of the side already present and bring one of its own that is not 0; its
        // registration then starts the queue.
        queue q(nullptr, R, 0, 4);
        EXPECT_EQ(q.register_reader(0, R), QRV_EQTAKEN);
        EXPECT_EQ(q.enable(R, 0), QRV_EINAPPR);
        EXPECT_EQ(q.register_writer(R + 1, W), QRV_EAUTH);
        EXPECT_EQ(q.register_writer(R, 0), QRV_EINVAL);
        EXPECT_EQ(q.register_writer(R, W), 0);
        T_message m = msg(3);
        EXPECT_EQ(q.msg_write(nullptr, W, &m, QOP_ASYNC), 0);
        EXPECT_EQ(fetch_one(q), 3);
    }
    { /* writer only */
        // The mirror image: the writer is present, and a reader naming W starts the queue.
        queue q(nullptr, 0, W, 4);
        EXPECT_EQ(q.register_writer(0, W), QRV_EQTAKEN);
        EXPECT_EQ(q.register_reader(W + 1, R), QRV_EAUTH);
        EXPECT_EQ(q.register_reader(W, 0), QRV_EINVAL);
        EXPECT_EQ(q.register_reader(W, R), 0);
        EXPECT_EQ(q.register_reader(W, R), QRV_EQTAKEN) << "running now";
    }
    { /* neither */
        queue q(nullptr, 0, 0, 4);
        EXPECT_EQ(q.enable(0, 0), QRV_EINAPPR);
        EXPECT_EQ(q.register_writer(0, 0), QRV_EINVAL);
        // With no reader there is nothing to compare the first argument with, so 5 passes. The
        // reader registering next does have to name W.
        EXPECT_EQ(q.register_writer(5, W), 0) << "any reader credential while there is none";
        EXPECT_EQ(q.register_writer(0, W), QRV_EQTAKEN) << "missing reader now";
        EXPECT_EQ(q.register_reader(W, R), 0);
        EXPECT_EQ(q.enable(R, W), QRV_EINAPPR) << "running";
    }
    {
        // Starting from neither side, the reader may also come first.
        queue q(nullptr, 0, 0, 4);
        EXPECT_EQ(q.register_reader(0, R), 0);
        EXPECT_EQ(q.register_reader(0, R), QRV_EQTAKEN) << "missing writer now";
    }
}

TEST(Queue, Deregistration) {
    queue* q = running(8);
    for (int i = 0; i < 3; i++) {
        T_message m = msg(i, "owned by the queue");
        ASSERT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), 0);
    }
    EXPECT_EQ(q->deregister_reader(nullptr, R + 1), QRV_EAUTH);
    // When the reader leaves, the three waiting messages are dropped along with their texts.
    EXPECT_EQ(q->deregister_reader(nullptr, R), 0);
    EXPECT_EQ(q->check_anymsg(), 0) << "flushed, texts freed";
    EXPECT_EQ(q->deregister_reader(nullptr, 0), QRV_ENOTREADY) << "missing reader";
    T_message m = msg(9);
    // The writer's credential is still valid here, so the refusal is about the state. Once the
    // writer has deregistered too, the same call fails on the credential instead.
    EXPECT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), QRV_ENOTREADY);
    EXPECT_EQ(q->deregister_writer(W), 0);
    EXPECT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), QRV_EAUTH) << "credential cleared";
    EXPECT_EQ(q->deregister_writer(0), QRV_ENOTREADY) << "vain";
    // Both sides are gone, so the reader joins with 0 as the other credential and the writer then
    // names R. That starts the queue again without enable.
    EXPECT_EQ(q->register_reader(0, R), 0);
    EXPECT_EQ(q->register_writer(R, W), 0);
    EXPECT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), 0) << "running again";
    EXPECT_EQ(fetch_one(*q), 9);

    // This time the writer leaves first, the reverse of the order above.
    EXPECT_EQ(q->deregister_writer(W), 0);
    EXPECT_EQ(q->deregister_reader(nullptr, R), 0);
    delete q;
}

TEST(Queue, FlushDropsMessagesWithTheirTexts) {
    queue* q = running(8);
    for (int i = 0; i < 5; i++) {
        T_message m = msg(i, "waiting text");
        ASSERT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), 0);
    }
    // Taking one message first means the flush has to start at slot 1, with messages 1 to 4 still
    // waiting.
    ASSERT_EQ(fetch_one(*q), 0);
    q->flush(nullptr); /* the leak checker of the sanitizer build sees any text left */
    EXPECT_EQ(q->check_anymsg(), 0);
    EXPECT_EQ(q->free_cap(W), 7);
    T_message m = msg(42, "after the flush");
    ASSERT_EQ(q->msg_write(nullptr, W, &m, QOP_ASYNC), 0);
    EXPECT_EQ(fetch_one(*q), 42);
    // Both indexes lie just outside the slots 0 to 7 and must be ignored.
    q->msg_delete(nullptr, -1);
    q->msg_delete(nullptr, 8);
    delete q;
}

TEST(Queue, SyncModeWaitsForRoomAndForMessages) {
    // Two slots hold one message, so the first write already fills the queue.
    queue* q = running(2);
    T_message first = msg(1);
    ASSERT_EQ(q->msg_write(nullptr, W, &first, QOP_ASYNC), 0);
    // 0 while the write is pending, 1 when it succeeded, -1 when it failed; atomic because the
    // main thread reads it while the writer runs.
    std::atomic<int> written{0};
    std::thread writer([&] {
        T_message second = msg(2);
        written = q->msg_write(nullptr, W, &second, QOP_SYNC) == 0 ? 1 : -1;
    });
    // Gives the writer time to reach its wait. If it starts late, written is still 0, so a slow
    // machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(written.load(), 0) << "still waiting for room";
    // Has to come before the join: this fetch makes the room the writer is waiting for.
    EXPECT_EQ(fetch_one(*q), 1);
    writer.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(fetch_one(*q), 2);

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        T_message third = msg(3);
        q->msg_write(nullptr, W, &third, QOP_ASYNC);
    });
    T_message* m = nullptr;
    // The queue is empty, so this waits for the late thread's message. Should that thread be
    // quicker, the message is simply there already.
    EXPECT_EQ(q->msg_fetch(nullptr, R, &m, QOP_SYNC, nullptr), 0);
    late.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->content, 3);
    quvlib_free(m, nullptr);
    delete q;
}

TEST(Message, CopyNamesAndDump) {
    EXPECT_EQ(copy_message(nullptr, nullptr), nullptr);
    T_message none{MSGT_NONE, 0, 0, nullptr};
    EXPECT_EQ(copy_message(nullptr, &none), nullptr);
    char text[] = "shared";
    // text is an array on the stack, so neither m nor its copy may have content_p freed; only the
    // copied structure is released below.
    T_message m{MSGT_TUNCMD, 3 * 256 + 1, 17, text};
    T_message* c = copy_message(nullptr, &m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->message_type, MSGT_TUNCMD);
    EXPECT_EQ(c->content, 769);
    EXPECT_EQ(c->content2, 17);
    EXPECT_EQ(c->content_p, text) << "the text pointer is shared";
    quvlib_free(c, nullptr);

    const struct {
        int type;
        const char* name;
    } names[] = {{0, "MSGT_NONE"},   {1, "MSGT_EVENT"},           {2, "MSGT_DATA"},
                 {3, "MSGT_TUNCMD"}, {4, "Invalid message type"}, {-1, "Invalid message type"}};
    // The casts of 4 and -1 check that values outside the enumeration get a fixed text instead of
    // indexing past the names.
    for (const auto& n : names)
        EXPECT_STREQ(msgtypestring((T_msgtype)n.type), n.name);

    // With buf null, msgdump allocates the text, stores it in buf and returns the same pointer, so
    // it is freed only once, through dump.
    char* buf = nullptr;
    char* dump = msgdump(nullptr, &m, &buf);
    EXPECT_EQ(dump, buf);
    char want[128];
    snprintf(want, sizeof want, "MSGDUMP: type:MSGT_TUNCMD content:769 content_p:%p", (void*)text);
    EXPECT_STREQ(dump, want);
    // buf still points to the first dump, so this call is refused with a fixed text and leaves
    // that buffer alone.
    EXPECT_STREQ(msgdump(nullptr, &m, &buf),
                 "MSGDUMP: invalid message buffer provided (not NULL and not *NULL)");
    quvlib_free(dump, nullptr);
    EXPECT_STREQ(msgdump(nullptr, nullptr, nullptr), "MSGDUMP: NULL message given");
}
