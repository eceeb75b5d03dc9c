/* logfile.h -- a fresh log file per test and the lines written to it. */
#pragma once

#include <gtest/gtest.h>
#include <regex.h>

#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "testutil.h"

/* POSIX extended regular expressions: found anywhere, or matching the whole text. */
inline bool re_search(const std::string& text, const std::string& re) {
    regex_t r;
    /* A pattern that does not compile counts as no match, so a mistyped expression makes a test
       expecting a match fail. */
    if (regcomp(&r, re.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    int m = regexec(&r, text.c_str(), 0, nullptr, 0);
    regfree(&r);
    return m == 0;
}
inline bool re_match(const std::string& text, const std::string& re) {
    /* The group keeps alternatives inside the anchors: "a|b" becomes "^(a|b)$", while "^a|b$"
       would also accept "ax". */
    return re_search(text, "^(" + re + ")$");
}

/* Logging state as loaded, with the big line buffer and throttling off. */
inline void log_reset_state() {
    /* Areas other than the generic one start at QDL_CRIT, so a test that expects their messages
       has to raise the level itself after SetUp. */
    for (int i = 0; i < QDAL_MAX; i++)
        debuglevels[i] = i == QDAL_GENERIC ? QDL_NOTE : QDL_CRIT;
    debugged_device = 0;
    dbg_throttle = 0;
    dbg_throttle_interval = 300;
    bigbuff_allowed = 1;
    dbgbuf_allow_dynamic = 0;
    pthread_rwlock_wrlock(&msg_throttle_lock);
    msg_throttle.clear();
    pthread_rwlock_unlock(&msg_throttle_lock);
}

class LogFileTest : public ::testing::Test {
  protected:
    TempDir dir;
    /* Built from dir, so it must stay declared after it: members are initialised in declaration
       order. */
    std::string path = dir.path + "/tavikw.log";

    void SetUp() override {
        log_reset_state();
        ASSERT_EQ(quvlib_debug_init(path.c_str(), QDL_NOTE, 0, 0, 300), 0);
    }
    void TearDown() override {
        quvlib_debug_close();
        log_reset_state();
    }

    static std::vector<std::string> split_lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        /* getline adds no empty entry for a final newline, so "a\nb\n" gives two lines. */
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    std::vector<std::string> lines(const std::string& file = "") {
        /* Messages may still be buffered; without the flush the file could lack the lines a test
           has just caused. */
        quvlib_debug_flush();
        return split_lines(read_file(file.empty() ? path : file));
    }
    /* Lines holding the text. */
    std::vector<std::string> with(const std::string& text, const std::string& file = "") {
        std::vector<std::string> out;
        for (const std::string& l : lines(file))
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
};
