/* queue_stress_test.cpp -- one reader and concurrent writers on one small
 * queue: every message arrives once, whole, and in each writer's order. Also
 * run under ThreadSanitizer. */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mem.h"
#include "qrv.h"
#include "queue.h"

// Writer threads and the calling thread, which acts as the reader, share one queue; both sides use
// QOP_ASYNC and yield when it is full or empty. A message carries its writer's index, a sequence
// number and a text built from the two, so the reader can check the three against each other and
// against the number next due from that writer.
#define R 5
#define W 6

static void stress(int writers, int per_writer, int elems) {
    queue q(nullptr, R, W, elems);
    ASSERT_EQ(q.enable(R, W), 0);

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([&q, w, per_writer] {
            // seq moves on only after a successful write, so a refused message is built again with
            // the same number and no number is skipped.
            for (int seq = 0; seq < per_writer;) {
                std::string text = std::to_string(w) + ":" + std::to_string(seq);
                T_message m{MSGT_TUNCMD, w, seq, quvlib_strdup(text.c_str(), nullptr)};
                int ret = q.msg_write(nullptr, W, &m, QOP_ASYNC);
                if (ret == QRV_EFULL) {
                    quvlib_free(m.content_p, nullptr); /* stays with the writer */
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(ret, 0);
                seq++;
            }
        });
    }

    std::vector<int> next(writers, 0);
    int total = 0;
    while (total < writers * per_writer) {
        T_message* m = nullptr;
        int ret = q.msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr);
        if (ret == QRV_EEMPTY) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(ret, 0);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->message_type, MSGT_TUNCMD);
        // The range is checked first because content is the index into next below.
        ASSERT_GE(m->content, 0);
        ASSERT_LT(m->content, writers);
        ASSERT_EQ(m->content2, next[m->content]) << "writer " << m->content << " out of order";
        ASSERT_NE(m->content_p, nullptr);
        ASSERT_EQ(std::string(m->content_p),
                  std::to_string(m->content) + ":" + std::to_string(m->content2));
        next[m->content]++;
        quvlib_free(m->content_p, nullptr);
        quvlib_free(m, nullptr);
        total++;
    }
    for (std::thread& t : threads)
        t.join();
    for (int w = 0; w < writers; w++)
        EXPECT_EQ(next[w], per_writer);
    // All writers have been joined, so a message found now could only be a surplus one.
    T_message* m = nullptr;
    EXPECT_EQ(q.msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr), QRV_EEMPTY) << "nothing twice";
}

TEST(QueueStress, OneWriterOneReader) {
    stress(1, 50000, 4);
}

TEST(QueueStress, SerialisedWritersOneReader) {
    stress(4, 10000, 24);
}
