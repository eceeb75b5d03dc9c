/* wsdaemon.h -- the real tavikwd on the fixture configuration and the
 * private database, called by Debian's curl the way the web user interface
 * calls its webservices, with the rows read back. */
#pragma once

#include <gtest/gtest.h>
#include <json.h>

#include <chrono>
#include <string>
#include <thread>

#include "rundaemon.h"
#include "testdb.h"
#include "testutil.h"

/* One webservice answer. */
struct WsAnswer {
    int status = 0;   /* HTTP status; 0 when none came */
    std::string body; /* after the header */
    int code = -999;  /* operation result, when the body holds one */
    std::string text; /* its description */
};

class WsDaemon : public ::testing::Test {
  protected:
    MYSQL* db = nullptr;
    int port = 0;

    void SetUp() override {
        db = testdb_connect();
        ASSERT_NE(db, nullptr);
        daemon_db_reset(db);
    }
    void TearDown() override {
        if (db)
            mysql_close(db);
    }
    void start(RunDaemon& d, const std::vector<std::string>& args = {}) {
        /* The registry load and the assignments hold more device locks at
         * once than ThreadSanitizer's deadlock detector can follow (64); a
         * deadlock shows as a request that is never answered instead. */
        const char* tsan = getenv("TSAN_OPTIONS");
        setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":detect_deadlocks=0").c_str(), 1);
        d.start(args);
        ASSERT_TRUE(d.wait_log("Started 2 listener threads.", 60)) << d.log();
        port = d.port;
    }
    void stop(RunDaemon& d) {
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(30), 0);
    }
    std::string q(const std::string& sql) {
        return testdb_value(db, sql);
    }
    void exec(const std::string& sql) {
        ASSERT_TRUE(testdb_exec(db, sql)) << sql;
    }
    /* Waits up to seconds until the query gives want; the last value. */
    std::string wait_for(const std::string& sql, const std::string& want, int seconds = 15) {
        return testdb_wait_value(db, sql, want, seconds);
    }

    /* GET /g/<code>?<query>, or a POST of body when one is given. */
    WsAnswer call(const std::string& code_query, const std::string* body = nullptr) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s",         "-S", "-g", "-i", "-H",
                                         "Expect:",       "--max-time", "30"};
        if (body) {
            argv.insert(argv.end(), {"-X", "POST", "-H", "Content-Type: application/json",
                                     "--data-binary", *body});
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/g/" + code_query);
        RunResult r = run_program(argv);
        WsAnswer a;
        size_t sp = r.out.find(' ');
        if (r.out.compare(0, 5, "HTTP/") == 0 && sp != std::string::npos)
            a.status = atoi(r.out.c_str() + sp + 1);
        size_t hb = r.out.find("\r\n\r\n");
        a.body = hb == std::string::npos ? "" : r.out.substr(hb + 4);
        json_object* doc = json_tokener_parse(a.body.c_str());
        json_object *res = nullptr, *c = nullptr, *t = nullptr;
        if (doc && json_object_object_get_ex(doc, "operation_result", &res) &&
            json_object_object_get_ex(res, "Code", &c) &&
            json_object_object_get_ex(res, "Description", &t)) {
            a.code = json_object_get_int(c);
            a.text = json_object_get_string(t);
        }
        if (doc)
            json_object_put(doc);
        return a;
    }
    WsAnswer post(const std::string& code_query, const std::string& body) {
        return call(code_query, &body);
    }
};

/* A "Profile" body of key/value pairs. */
inline std::string profile_body(const std::vector<std::pair<std::string, std::string>>& kv) {
    json_object* doc = json_object_new_object();
    json_object* list = json_object_new_array();
    for (const auto& [k, v] : kv) {
        json_object* item = json_object_new_object();
        json_object_object_add(item, "key", json_object_new_string(k.c_str()));
        json_object_object_add(item, "value", json_object_new_string_len(v.data(), (int)v.size()));
        json_object_array_add(list, item);
    }
    json_object_object_add(doc, "Profile", list);
    std::string s = json_object_to_json_string(doc);
    json_object_put(doc);
    return s;
}
