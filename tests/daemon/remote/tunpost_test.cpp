/* tunpost_test.cpp -- posting tunnel commands: a queue without a reader holds
 * 23, the 24th is refused; each accepted post wakes the manager; concurrent
 * writers lose nothing and keep their own order (also run under
 * ThreadSanitizer). */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "queue.h"
#include "tavikw.h"
#include "tunmgr.h"

/* tun_thread as the start-up makes it and the manager takes it over. */
class TunPost : public ::testing::Test {
  protected:
    T_thread_info tun{};
    void SetUp() override {
        // The queue is made with 24, yet only 23 messages fit, which is the limit the first test
        // measures.
        tun.q_ptr = new queue(nullptr, THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET, 24);
        ASSERT_EQ(tun.q_ptr->register_writer(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET), 0);
        ASSERT_EQ(tun.q_ptr->register_reader(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET), 0);
        ASSERT_EQ(tun.q_ptr->enable(THREAD_QUEUE_SECRET, THREAD_QUEUE_SECRET), 0);
        // Set last, when the queue is enabled, because tunnel_post finds the queue through this
        // global.
        tun_thread = &tun;
    }
    void TearDown() override {
        // Cleared before the queue is deleted, so that no post can reach a freed queue. The first
        // test ends with 23 messages unread.
        tun_thread = nullptr;
        tun.q_ptr->flush(nullptr);
        delete tun.q_ptr;
    }
    // Returns nullptr both for an empty queue and for a failed fetch. The caller owns the message
    // and releases it with quvlib_free.
    T_message* fetch() {
        T_message* m = nullptr;
        return tun.q_ptr->msg_fetch(nullptr, THREAD_QUEUE_SECRET, &m, QOP_ASYNC, nullptr) == 0
                   ? m
                   : nullptr;
    }
};

TEST_F(TunPost, TwentyFourthPostWithoutReaderIsRefused) {
    for (int i = 0; i < 23; i++)
        ASSERT_EQ(tunnel_post(i % 20, TUNCMD_WEB_DEVCON, (T_devid)(100 + i), i % 2), 0) << i;
    EXPECT_EQ(tun.stt, STT_WORKREADY);
    // Reset by hand, so that a wake-up by the refused post would show.
    tun.stt = STT_NOSIGNAL;
    EXPECT_EQ(tunnel_post(5, TUNCMD_WEB_UREQ_SHUT, 77, 1), QRV_EFULL);
    EXPECT_EQ(tun.stt, STT_NOSIGNAL) << "a refused post must not wake the manager";

    T_message* m = fetch();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->message_type, MSGT_TUNCMD);
    // The slot sits above the low 8 bits and the command in them: slot 3 would give 768 plus the
    // command.
    EXPECT_EQ(m->content, 0 * 256 + TUNCMD_WEB_DEVCON);
    EXPECT_EQ(m->content2, 100);
    EXPECT_EQ(m->content_p, nullptr);
    quvlib_free(m, nullptr);
    EXPECT_EQ(tunnel_post(19, TUNCMD_WEB_AREQ_PUSHDEVICE_OFF, 65534, 0), 0);
    EXPECT_EQ(tun.stt, STT_NOSIGNAL) << "a row read does not wake the manager";

    tun_thread = nullptr;
    EXPECT_EQ(tunnel_post(1, TUNCMD_WEB_DEVOFF, 3, 1), QRV_EINIT);
    tun_thread = &tun;
}

/* 8 writers against one reader that drains as it goes. */
TEST_F(TunPost, ConcurrentWritersLoseNothing) {
    const int writers = 8, per = 400;
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([w] {
            // seq moves on only after an accepted post. A refused one is retried with the same
            // number, so the reader can demand numbers without gaps.
            for (int seq = 0; seq < per;) {
                int rv = tunnel_post(w, TUNCMD_WEB_DEVERR, (T_devid)seq, 1);
                if (rv == QRV_EFULL) {
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_EQ(rv, 0);
                seq++;
            }
        });
    std::vector<int> next(writers, 0);
    for (int total = 0; total < writers * per;) {
        T_message* m = fetch();
        if (m == nullptr) {
            thread_idlewait(&tun, 0, 1000);
            continue;
        }
        int w = m->content >> 8;
        // Checked before w is used as an index into next.
        ASSERT_GE(w, 0);
        ASSERT_LT(w, writers);
        ASSERT_EQ(m->content & 255, TUNCMD_WEB_DEVERR);
        ASSERT_EQ(m->content2, next[w]++) << "writer " << w << " out of order";
        quvlib_free(m, nullptr);
        total++;
    }
    for (auto& t : ts)
        t.join();
    // All 3200 messages are counted by now, so anything left would be a duplicate.
    EXPECT_EQ(fetch(), nullptr);
}
