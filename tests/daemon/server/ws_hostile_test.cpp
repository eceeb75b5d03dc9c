/* ws_hostile_test.cpp -- the real tavikwd called on all 24 webservice codes
 * with hostile texts wherever they take one (bytes that are not UTF-8,
 * over-long values, NULs, every control byte), in the parameters and in the
 * bodies of "cpupd" and "csver": every answer that has a body is one JSON
 * document in well-formed UTF-8, and the daemon serves on afterwards. */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rundaemon.h"
#include "testdb.h"
#include "wscurl.h"

namespace {

const char* const CODES[] = {"apget", "apass", "apdel", "apset", "getcf", "setcf",
                             "synch", "dashb", "psnmp", "puins", "mgget", "altrd",
                             "alpad", "rasms", "align", "reboo", "cpget", "cpset",
                             "snmpn", "fwnew", "devde", "clral", "csver", "cpupd"};

/* Percent-encoded hostile texts. */
std::vector<std::string> hostile_texts() {
    std::string controls = "a", longutf8;
    for (int c = 1; c < 0x20; c++) {
        char e[4];
        snprintf(e, sizeof e, "%%%02X", c);
        controls += e;
    }
    controls += "%7Fz";
    for (int i = 0; i < 2000; i++)
        longutf8 += "%C3%A9";
    /* Not UTF-8 (a lone byte, a broken pair, a surrogate, a cut sequence),
     * a NUL, every control byte, over-long texts. */
    return {"%FF%FE", "bad%C3%28host",        "%ED%A0%80", "%E2%82", "ab%00cd", controls,
            longutf8, std::string(5000, 'x'), "%FF%FE.bin"};
}

/* The parameter sets each code is called with, V standing for the text. */
const char* const FORMS[] = {
    "optid=V&optval=V",           "nval=101&text=V",
    "daddr=V&crtyp=1&crstr=V",    "devid=9&daddr=V&nval=21&text=V",
    "apid=1&optid=NAME&optval=V", "idstr=V&daddr=h&crtyp=3&crstr=V&nval=1",
};

std::string with(const std::string& form, const std::string& v) {
    std::string out;
    for (char c : form)
        out += c == 'V' ? v : std::string(1, c);
    return out;
}

/* A "Profile" body whose keys and values are the given texts. */
std::string profile_json(const std::string& key, const std::string& value) {
    json_object* doc = json_object_new_object();
    json_object* list = json_object_new_array();
    json_object* item = json_object_new_object();
    json_object_object_add(item, "key", json_object_new_string_len(key.data(), (int)key.size()));
    json_object_object_add(item, "value",
                           json_object_new_string_len(value.data(), (int)value.size()));
    json_object_array_add(list, item);
    json_object_object_add(doc, "Profile", list);
    std::string s = json_object_to_json_string(doc);
    json_object_put(doc);
    return s;
}

class WsHostile : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    TempDir bin, secrets, sysdevs, keys, pwfiles, up;
    int checked = 0;
    std::vector<std::string> bad;

    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
        testdb_exec(db, "INSERT INTO config_key_groups (id, group_name) VALUES (1, 'sys')");
        testdb_exec(db,
                    "INSERT INTO config_keys (id, key_name, group_name) VALUES (1, 'SYS_TZ', 1)");
        testdb_exec(db, "INSERT INTO config_profiles (id, directive) VALUES (10, 1)");
        testdb_exec(db, "INSERT INTO config_values (profile_id, key_name, key_value) VALUES "
                        "(10, 1, 'UTC')");
        testdb_exec(db, "INSERT INTO device_os_versions (id, os_type, description, keep) VALUES "
                        "(101, 6, '00.07.06.1', 1)");
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
    }
    /* Records an answer whose body is not valid JSON. */
    void check(const std::string& what, const WsAnswer& w) {
        if (w.status == 0) {
            bad.push_back(what + ": no answer");
            return;
        }
        if (w.body.empty())
            return; /* header only, or an empty answer: no document claimed */
        checked++;
        if (!json_valid_utf8(w.body))
            bad.push_back(what + ": " + w.body.substr(0, 200));
    }
};

TEST_F(WsHostile, EveryAnswerIsValidJson) {
    /* The stand-in installer echoes the address's bytes into the stream. */
    for (const char* f : {"push_agent.py", "send_sms.py"})
        std::filesystem::copy_file(std::string(TAVIK_SOURCE_DIR) + "/tests/standins/" + f,
                                   bin.path + "/" + f);
    RunDaemon d({{"BINDIR", bin.path},
                 {"SECRETSDIR", secrets.path},
                 {"SYSDEVSDIR", sysdevs.path},
                 {"KEYSDIR", keys.path},
                 {"PWFILESDIR", pwfiles.path},
                 {"FWUPLOADDIR", up.path}});
    d.start();
    ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
    const std::vector<std::string> texts = hostile_texts();
    for (const char* code : CODES)
        for (const char* form : FORMS)
            for (const std::string& v : texts) {
                const std::string path = std::string(code) + "?" + with(form, v);
                check(path, ws_call(d.port, path, {"-g"}));
            }

    /* The bodies: raw bytes in profile keys and values, a script upload. */
    const std::vector<std::string> raw = {"\xff\xfe",
                                          "bad\xc3\x28",
                                          std::string("a\0b", 3),
                                          std::string(70000, 'v'),
                                          std::string(60, '\x01'),
                                          std::string(120, 'K') + "\xc3\xa9\xc3\xa9"};
    TempDir t;
    for (const std::string& r : raw) {
        for (const auto& [k, v] :
             {std::pair{r, std::string("x")}, std::pair{std::string("SYS_TZ"), r}}) {
            write_file(t.path + "/body", profile_json(k, v));
            check("cpupd body", ws_call(d.port, "cpupd?nval=10",
                                        {"-H", "Content-Type: application/json", "--data-binary",
                                         "@" + t.path + "/body"}));
        }
        write_file(t.path + "/script", "#!/bin/sh\n" + r);
        check("csver body", ws_call(d.port, "csver",
                                    {"-F", "filedata=@" + t.path + "/script;filename=data.txt"}));
    }
    EXPECT_TRUE(bad.empty()) << bad.size()
                             << " answers not valid JSON, first: " << (bad.empty() ? "" : bad[0]);
    EXPECT_GT(checked, 800) << "answers with a document"; /* most calls answer one */
    EXPECT_EQ(ws_call(d.port, "getcf").status, 200);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30), 0);
}

} // namespace
