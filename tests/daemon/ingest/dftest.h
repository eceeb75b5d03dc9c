/* dftest.h -- the test installation's data-file markers and names, a
 * received file parsed into a line store, and a log at full detail for the
 * data area. */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../../lib/logfile.h"
#include "config.h"
#include "datafile.h"

/* Markers "<<<" ">>>" "|" "<<-" "->>"; names as in base_defs.in. */
inline void load_datafile_config() {
    static bool done = false;
    if (done)
        return;
    ASSERT_EQ(read_cfg_file(TAVIK_SOURCE_DIR "/tests/fixtures/base_defs.in", QOF_LVL_DEFS, 0), 0);
    g_config_legacy_read = 1;
    datafile_names_init();
    ASSERT_STREQ(G_sect_names[SECT_STAT], "STAT");
    done = true;
}

/* A received file part and what the reader made of it. */
struct Parsed {
    std::string text; /* the raw lines point into it */
    char** lines = nullptr;
    int nlines = 0;
    T_parsed_line* store = nullptr;
    int stored = 0;
    int content = 0;
    int rc;
    explicit Parsed(const std::string& t) : text(t) {
        rc = linestore_parse(text.data(), text.size(), &lines, &nlines, &store, &stored, &content);
    }
    ~Parsed() {
        linestore_free(store, stored);
        quvlib_free(lines, nullptr);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

class DataLog : public LogFileTest {
  protected:
    void SetUp() override {
        load_datafile_config();
        LogFileTest::SetUp();
        debuglevels[QDAL_DEVDATA] = QDL_SUPERDEBUG;
    }
    bool logged(const std::string& text) {
        return !with(text).empty();
    }
};
