/* prepstuffer.cpp -- one run of the bulk executor: checks the columns, expands
 * the template, takes the cached statement of this text and connection,
 * binds every column as one array and executes the whole batch at once, with
 * reconnection, failure counting, re-preparation and the fatal rule. A batch
 * runs again only where that cannot store it twice (prepstuffer_outcome.cpp). */
#include <errmsg.h>
#include <mysqld_error.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "db.h"
#include "mem.h"

/* Pings (which reconnects) until the server answers, PREPSTUFFER_RECONNECT_SECONDS
 * have passed (each ping bounded by the connect timeout) or the stop cut
 * database work off. */
static int reconnect(MYSQL* conn, const char* callpath) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int t = 1;; t++) {
        if (db_cutoff.load(std::memory_order_relaxed))
            return QRV_EDBQ;
        if (mysql_ping(conn) == 0) {
            quvlib_debug_area(0, QDA_DBQ, QDL_NOTE | QDL_NOTHROTTLE,
                              "DB connection %p is usable again (try %d). Taviklib callstack: %s",
                              (void*)conn, t, callpath);
            return 0;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec + 1 > PREPSTUFFER_RECONNECT_SECONDS) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "DB connection %p did not come back after %d tries: Error(%d) "
                              "\"%s\". Taviklib callstack: %s",
                              (void*)conn, t, (int)mysql_errno(conn), mysql_error(conn), callpath);
            return QRV_EDBQ;
        }
        sleep(1);
    }
}

/* Prepares the slot's statement. A failed statement is dropped, so that the
 * next run prepares afresh. 0, or the client's error number. */
static unsigned int prepare(T_db_conn_with_lock* slot, const char* sql) {
    MYSQL* conn = slot->db_connection;
    quvlib_debug_area(0, QDA_DBQ, QDL_INFO, "Preparing query: %s for DB connection %p.", sql,
                      (void*)conn);
    prepstuffer_make_room(conn, slot);
    slot->consecutive_errs = 0;
    slot->statement = mysql_stmt_init(conn);
    if (!slot->statement)
        quvlib_abort("Fatal: Alloc/Calloc failure", -8);
    if (mysql_stmt_prepare(slot->statement, sql, strlen(sql)) == 0)
        return 0;
    unsigned int err = mysql_stmt_errno(slot->statement);
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                      "Unable to prepare SQL query: %s\t Error(%d) [%s] \"%s\"", sql, (int)err,
                      mysql_stmt_sqlstate(slot->statement), mysql_stmt_error(slot->statement));
    mysql_stmt_close(slot->statement);
    slot->statement = NULL;
    return err ? err : CR_UNKNOWN_ERROR;
}

static void drop_statement(T_db_conn_with_lock* slot) {
    mysql_stmt_close(slot->statement);
    slot->statement = NULL;
}

/* Refusal of a call that cannot be run as given; nothing reaches the server. */
static long refuse(const char* why, const char* sql, const char* callpath) {
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                      "Aborting %s because %s: %s. REPORT BUG copying this whole line. TAVIKLIB "
                      "callstack: %s",
                      "db_prepstuffer", why, sql, callpath);
    return QRV_EINVAL;
}

/* Inside a caller's transaction the session, or its transaction, is gone:
 * running the batch again would run it alone, outside what the caller began. */
static long transaction_lost(MYSQL* conn, const char* why, const char* sql, const char* callpath) {
    quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                      "Transaction on DB connection %p failed as a whole (%s), not running the "
                      "query again: %s. Taviklib callstack: %s",
                      (void*)conn, why, sql, callpath);
    return QRV_EDBQ;
}

/* A batch the server refused for the content of a row: the refused rows
 * are logged and count as written, the others are stored
 * (prepstuffer_rows.cpp). A flat statement sets one value: its rows are
 * refused together. The run's result. */
static long refused_batch(T_db_conn_with_lock* slot, MYSQL* conn, const MYSQL_BIND* binds,
                          const T_stuff_db_compiled_data* data, unsigned int nbinds,
                          unsigned int elements, const T_stuff_db_columndata* cols,
                          unsigned short ncols, const T_stuff_db_columndata* wheredata,
                          unsigned short flat_mode, int in_txn, const char* query,
                          const char* callpath, const int* succ_retval) {
    long first_id = 0;
    if (flat_mode) {
        char keys[64];
        snprintf(keys, sizeof keys, "one value for %u rows", elements);
        prepstuffer_refused_log(slot->statement, query, 0, 1, keys, callpath);
        mysql_stmt_reset(slot->statement);
    } else {
        unsigned int err;
        if (prepstuffer_rows(slot->statement, conn, binds, data, nbinds, elements, cols, ncols,
                             wheredata, in_txn, query, callpath, &first_id, &err) != 0) {
            if (prepstuffer_outcome(err) != PSO_FAILED)
                drop_statement(slot);
            return QRV_EDBQ;
        }
    }
    slot->consecutive_errs = 0;
    return succ_retval ? *succ_retval : first_id;
}

/* The columns written: all in flat mode, else those not only read from the DB. */
static unsigned short used_columns(const T_stuff_db_columndata* in, unsigned short n,
                                   unsigned short flat_mode, T_stuff_db_columndata* out) {
    unsigned short used = 0;
    for (unsigned short i = 0; i < n; i++)
        if (flat_mode || !(in[i].flags & PSF_FROMDB_ONLY))
            out[used++] = in[i];
    return used;
}

/* Offsets, arrays and the flat list; 0 when the call can be bound. */
static long check_columns(const T_stuff_db_columndata* cols, unsigned short ncols,
                          const T_stuff_db_columndata* wheredata, const T_devid* indexes,
                          unsigned int elements, unsigned short flat_mode, const char* sql,
                          const char* callpath) {
    for (int k = wheredata ? -1 : 0; k < ncols; k++) {
        const T_stuff_db_columndata* c = k < 0 ? wheredata : &cols[k];
        if (c->offset > PREPSTUFFER_MAX_OFFSET) {
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Aborting DB save (DATA LOSS ALERT) because of excessive offset "
                              "(%ld) on col %d. REPORT BUG copying this whole line. TAVIKLIB "
                              "callstack: %s",
                              (long)c->offset, k, callpath);
            return QRV_ERTAPP;
        }
    }
    if (flat_mode) {
        if (!indexes)
            return refuse("flat mode has no index list", sql, callpath);
        if (elements > PREPSTUFFER_FLAT_MAX)
            return refuse("flat mode has more elements than placeholders can be", sql, callpath);
        return 0;
    }
    for (int k = wheredata ? -1 : 0; k < ncols; k++)
        if (!(k < 0 ? wheredata : &cols[k])->array_start)
            return refuse("a column has no data array", sql, callpath);
    return 0;
}

long db_prepstuffer(void* memin_stack_top, const char* caller_name, const char* caller_line,
                    MYSQL* prov_dbconn, const char* sql, unsigned short tables, const int* tableids,
                    const char** tablenames, unsigned short columns_in,
                    const T_stuff_db_columndata* columndata_in, T_devid* indexes,
                    unsigned int elements, int* succ_retval, T_stuff_db_columndata* wheredata,
                    unsigned short flat_mode, short fatal, short reset_when,
                    unsigned short expanded_already, data_convert_callback callb) {
    taviklib_stackcheck(memin_stack_top, QDL_WARN, __func__, __LINE__, 1);
    char callpath[PREPSTUFFER_CALLPATH_LEN];
    snprintf(callpath, sizeof callpath, "%s,[%s]:%s", "db_prepstuffer",
             caller_line ? caller_line : "", caller_name ? caller_name : "");
    prepstuffer_init();
    /* The stop's time for database work is over: nothing new goes out. */
    if (db_cutoff.load(std::memory_order_relaxed))
        return QRV_EDBQ;
    if (!sql || !columndata_in || columns_in == 0 || elements == 0 || !prov_dbconn) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                          "Aborting %s because of NULL or zero: %p/%p/%d/%d. REPORT BUG copying "
                          "this whole line. TAVIKLIB callstack: %s",
                          "db_prepstuffer", (const void*)sql, (const void*)columndata_in,
                          columns_in, (int)elements, callpath);
        quvlib_debug_retval(QDL_DEBUG, "db_prepstuffer", -1);
        return QRV_EINVAL;
    }
    if (flat_mode)
        wheredata = NULL; /* the flat template has no where tuple */

    T_stuff_db_columndata* cols =
        (T_stuff_db_columndata*)quvlib_alloc(columns_in * sizeof(T_stuff_db_columndata), NULL);
    unsigned short ncols = used_columns(columndata_in, columns_in, flat_mode, cols);
    long result = ncols == 0 ? (long)QRV_EINVDATA
                             : check_columns(cols, ncols, wheredata, indexes, elements, flat_mode,
                                             sql, callpath);
    char* expanded = NULL;
    if (result == 0 && !expanded_already) {
        expanded = expand_sql_macros(memin_stack_top, callpath, caller_line, sql, tables, tableids,
                                     tablenames, ncols, cols, flat_mode, (unsigned short)elements,
                                     wheredata);
        if (!expanded)
            result = refuse("the template does not fit its tables and columns", sql, callpath);
    }
    if (result != 0) {
        quvlib_free(cols, NULL);
        return result;
    }
    const char* text = expanded ? expanded : sql;

    T_stuff_db_compiled_data* data;
    MYSQL_BIND* binds;
    int nbinds = prepstuffer_collect(cols, ncols, wheredata, indexes, elements, flat_mode, callb,
                                     text, callpath, &data, &binds);
    unsigned int ndata = flat_mode ? 2 : (unsigned int)nbinds;

    T_stuff_entry* entry = NULL;
    T_db_conn_with_lock* slot = NULL;
    result = prepstuffer_entry_get(text, callpath, &entry);
    if (result == 0) {
        result = prepstuffer_slot_get(entry, prov_dbconn, entry->query, &slot);
        if (result != 0)
            prepstuffer_run_end();
    }
    if (result != 0) {
        prepstuffer_free(data, binds, ndata);
        quvlib_free(expanded, NULL);
        quvlib_free(cols, NULL);
        return result;
    }

    /* As the caller left the connection: a transaction, on this session. */
    const int in_txn = prepstuffer_in_transaction(prov_dbconn);
    const unsigned long session = mysql_thread_id(prov_dbconn);
    const int idempotent = prepstuffer_idempotent(sql, expanded_already);
    /* keyed_rerun: running again a keyed insert whose reply was lost. */
    int reprepared = 0, reconnected = 0, dumped = 0, keyed_rerun = 0, restaled = 0;
    for (;;) {
        if (!slot->statement) {
            unsigned int perr = prepare(slot, entry->query);
            T_ps_outcome pout = perr ? prepstuffer_outcome(perr) : PSO_FAILED;
            if (in_txn && (pout != PSO_FAILED || mysql_thread_id(prov_dbconn) != session)) {
                result = transaction_lost(
                    prov_dbconn, pout != PSO_FAILED ? "connection lost" : "session changed",
                    entry->query, callpath);
                break;
            }
            if (perr) {
                if (!reconnected && pout != PSO_FAILED) {
                    reconnected = 1;
                    if (reconnect(prov_dbconn, callpath) == 0)
                        continue;
                }
                result = QRV_EDBQ;
                break;
            }
        }
        MYSQL_STMT* stmt = slot->statement;
        if (mysql_stmt_param_count(stmt) != (unsigned long)nbinds) {
            result = refuse("the query's placeholders do not match the bound columns", entry->query,
                            callpath);
            break;
        }
        unsigned int array_size = flat_mode ? 1 : elements;
        mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &array_size);
        if (!dumped && checkdebug(QDA_DBQ, QDL_DEBUG, 0)) {
            prepstuffer_dump(cols, ncols, wheredata, data, (unsigned int)nbinds, elements,
                             flat_mode, entry->query);
            dumped = 1;
        }
        if (mysql_stmt_bind_param(stmt, binds) == 0 && mysql_stmt_execute(stmt) == 0) {
            slot->consecutive_errs = 0;
            result = succ_retval ? *succ_retval : (long)mysql_stmt_insert_id(stmt);
            quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "result: %ld, elements: %d, statement: %s",
                              result, (int)elements, entry->query);
            mysql_stmt_reset(stmt);
            break;
        }
        unsigned int err = mysql_stmt_errno(stmt);
        if (prepstuffer_data_error(err, mysql_stmt_sqlstate(stmt)) &&
            !(in_txn && mysql_thread_id(prov_dbconn) != session)) {
            result = refused_batch(slot, prov_dbconn, binds, data, (unsigned int)nbinds, elements,
                                   cols, ncols, wheredata, flat_mode, in_txn, entry->query,
                                   callpath, succ_retval);
            break;
        }
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR,
                          "Unable to execute prepared SQL query: %s\t Error(%d) [%s] \"%s\" on "
                          "connection %p, Taviklib callstack: %s",
                          entry->query, (int)err, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt),
                          (void*)prov_dbconn, callpath);
        quvlib_debug_area(0, QDA_DBQ, QDL_DEBUG, "result: %d, elements: %d, statement: %s",
                          QRV_EDBQ, (int)elements, entry->query);
        T_ps_outcome out = prepstuffer_outcome(err);
        if (keyed_rerun && (err == ER_DUP_ENTRY || err == ER_DUP_ENTRY_WITH_KEY_NAME)) {
            /* The run whose reply was lost had stored the batch; its ids are unknown. */
            mysql_stmt_reset(stmt);
            slot->consecutive_errs = 0;
            result = succ_retval ? *succ_retval : 0;
            quvlib_debug_area(0, QDA_DBQ, QDL_NOTE | QDL_NOTHROTTLE,
                              "Batch of %d rows found stored by its key after the lost reply, "
                              "counted as written: %s. Taviklib callstack: %s",
                              (int)elements, entry->query, callpath);
            break;
        }
        if (in_txn && prepstuffer_stale_statement(err) && !restaled &&
            mysql_thread_id(prov_dbconn) == session) {
            /* A handle kept from an earlier session of this connection: nothing
             * ran, and the session the transaction runs on is unchanged. */
            restaled = 1;
            drop_statement(slot);
            continue;
        }
        if (in_txn && (out != PSO_FAILED || err == ER_LOCK_DEADLOCK ||
                       mysql_thread_id(prov_dbconn) != session)) {
            if (out == PSO_FAILED)
                mysql_stmt_reset(stmt);
            else
                drop_statement(slot);
            result = transaction_lost(prov_dbconn,
                                      err == ER_LOCK_DEADLOCK ? "deadlock"
                                      : out != PSO_FAILED     ? "connection lost"
                                                              : "session changed",
                                      entry->query, callpath);
            break;
        }
        if (out == PSO_UNKNOWN && !idempotent && !keyed_rerun) {
            /* The server may have committed the batch: it runs again only where
             * a stored copy shows itself by its key. */
            drop_statement(slot);
            if (reconnect(prov_dbconn, callpath) == 0 &&
                (keyed_rerun = prepstuffer_insert_keyed(prov_dbconn, entry->query)))
                continue;
            quvlib_debug_area(0, QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Lost the reply to a batch of %d rows that no unique key shows "
                              "as stored (or no server to ask): it may or may not be stored and "
                              "is not run again: %s. Taviklib callstack: %s",
                              (int)elements, entry->query, callpath);
            result = QRV_EDBQ;
            break;
        }
        /* Not run, or harmless to run twice: get the server back and run the
         * batch again, before the failure counts towards the caller's rules. */
        if (!reconnected && out != PSO_FAILED) {
            reconnected = 1;
            drop_statement(slot);
            if (reconnect(prov_dbconn, callpath) == 0)
                continue;
        } else {
            mysql_stmt_reset(stmt);
        }
        slot->consecutive_errs++;
        if (slot->consecutive_errs < reset_when) {
            result = QRV_EDBQ;
            break;
        }
        if (!reprepared) {
            reprepared = 1;
            quvlib_debug_area(0, QDA_DBQ, QDL_WARN | QDL_NOTHROTTLE,
                              "Attempting to re-prepare the query again");
            if (slot->statement)
                drop_statement(slot);
            continue;
        }
        /* A server gone, silent or busy with locks is an outage the callers
         * outlive: only a statement the server itself keeps refusing ends
         * the process. */
        if (fatal && out == PSO_FAILED && err != ER_LOCK_WAIT_TIMEOUT && err != ER_LOCK_DEADLOCK)
            quvlib_abort("Fatal: SQL query failed after re-prepare, DB connection supposedly "
                         "unusable.",
                         QRV_EDBQ);
        result = QRV_EDBQ;
        break;
    }
    pthread_mutex_unlock(&slot->lock);
    prepstuffer_run_end();
    prepstuffer_free(data, binds, ndata);
    quvlib_free(expanded, NULL);
    quvlib_free(cols, NULL);
    taviklib_stackcheck(memin_stack_top, QDL_WARN, __func__, __LINE__, 1);
    return result;
}
