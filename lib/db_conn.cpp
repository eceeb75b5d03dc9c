/* db_conn.cpp -- opening and closing the per-thread database connections. All
 * connections share one set of settings: local socket, user tavikw, the
 * configured password and database, automatic reconnection, found rows, the
 * connect, read and write bounds, and for transaction connections autocommit
 * off. */
#include <cstdio>

#include "config.h"
#include "db.h"
#include "log.h"

std::atomic<int> db_cutoff{0};

MYSQL* open_db(const char* caller, const char* errmsgbit, T_qdl errloglev, int transaction) {
    if (db_cutoff.load(std::memory_order_relaxed))
        return NULL;
    MYSQL* db = mysql_init(NULL);
    if (!db)
        quvlib_abort("Fatal: Alloc/Calloc failure", -8);
    const char* dbname = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_QUVDBN);
    const char* dbpass = get_config_conststring(QOPT_LEGACY_QD_OPTION, QD_DBPWD);
    my_bool reconnect = 1;
    mysql_optionsv(db, MYSQL_OPT_RECONNECT, &reconnect);
    /* Kept by every reconnection too. */
    unsigned int connect_timeout = DB_CONNECT_TIMEOUT, read_timeout = DB_READ_TIMEOUT,
                 write_timeout = DB_WRITE_TIMEOUT;
    mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(db, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_optionsv(db, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    /* Run at every connection, reconnections included: a reconnected
     * transaction connection must not fall back to autocommit. */
    if (transaction)
        mysql_optionsv(db, MYSQL_INIT_COMMAND, "SET autocommit=0");
    /* "localhost" without a socket path: the client's default local socket. */
    if (!mysql_real_connect(db, "localhost", DB_USER, dbpass, dbname, 0, NULL, CLIENT_FOUND_ROWS)) {
        quvlib_debug_area(0, QDA_APPSYS | QDA_DBQ, errloglev,
                          "%s: Failed to connect to DB, error was: \"%s\"%s%s%s",
                          caller ? caller : "", mysql_error(db), errmsgbit ? " [" : "",
                          errmsgbit ? errmsgbit : "", errmsgbit ? "]" : "");
        mysql_close(db);
        quvlib_debug_retval(QDL_DEBUG, "open_db", 0);
        return NULL;
    }
    quvlib_debug_area(0, QDA_DBQ, QDL_INFO, "Opened up DB connection %p, %s.", (void*)db,
                      transaction ? "NOT autocommit" : "autocommit");
    return db;
}

void close_db(const char* caller_name, const char* data, MYSQL** connection) {
    char callpath[PREPSTUFFER_CALLPATH_LEN];
    snprintf(callpath, sizeof callpath, "%s,[%s]:%s", "close_db", data ? data : "",
             caller_name ? caller_name : "");
    if (!connection) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Invalid DB close call, callstack: %s.", callpath);
        return;
    }
    if (!*connection) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "DB close call on already-closed connection. Callstack: %s.", callpath);
        return;
    }
    quvlib_debug_area(0, QDA_DBQ, QDL_INFO, "Closing DB connection %p, callstack: %s.",
                      (void*)*connection, callpath);
    int released = db_prepstuffer_release_or_increase(caller_name, data, *connection, 0);
    if (released > 0)
        quvlib_debug_area(0, QDA_DBQ, QDL_INFO,
                          "Released %d prepstuffer prepared queries for connection %p.", released,
                          (void*)*connection);
    mysql_close(*connection);
    *connection = NULL;
}
