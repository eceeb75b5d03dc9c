/* db.h -- database connections, the SQL templates of the bulk statements with
 * their macro expansion, and the cached bulk prepared-statement executor
 * (db_prepstuffer) that writes columns of application arrays in one round trip. */
#pragma once

#include <mysql.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "log.h"
#include "qrv.h"
#include "tw_common.h"
#include "values.h"

/* ---- Connections (db_conn.cpp) ---- */

/* Every connection logs in as this database user, through the local socket. */
#define DB_USER "tavikw"

/* Bounds of every connection, in seconds: the local server answers a new
 * connection at once, and no statement of the daemon takes longer than the
 * read and write bounds on a working server (the largest bulk write of
 * 65534 rows takes a few seconds); a server that stays silent longer counts
 * as lost, so that no call waits for ever on a frozen server. */
#define DB_CONNECT_TIMEOUT 2
#define DB_READ_TIMEOUT 20
#define DB_WRITE_TIMEOUT 20

/* Raised once, never back, when the stop's time for database work is over:
 * from then on open_db opens nothing and the bulk executor starts no
 * statement and no reconnection, so that a server that does not answer
 * cannot hold the stop beyond its bound. */
extern std::atomic<int> db_cutoff;

/* A new connection (automatic reconnection, found rows, autocommit unless
 * transaction, the bounds above), or NULL after logging the failure at
 * errloglev (and, without logging, once db_cutoff is raised). A transaction
 * connection switches autocommit off on every reconnection too, so that what
 * follows a lost transaction never commits statement by statement. */
MYSQL* open_db(const char* caller, const char* errmsgbit, T_qdl errloglev, int transaction);
/* Drops the connection's cached statements, closes it and NULLs *connection. */
void close_db(const char* caller_name, const char* data, MYSQL** connection);

/* 1 when the len characters at name are a column whose values are secrets
 * (tokens, passwords, credentials), case ignored; such values never reach
 * the log (db_secret.cpp). */
int db_secret_column(const char* name, size_t len);

/* ---- SQL templates (db_template.cpp) ---- */

/* A macro is its name with one blank on each side; the blanks go with it. */
extern const char* const sql_prep_insert_simple;
extern const char* const sql_prep_insert_ondupkey;
extern const char* const sql_prep_delete_where_in;
extern const char* const sql_prep_update_flat_where_in;
extern const char* const sql_prep_update_simple;

/* Bits of T_stuff_db_columndata.flags. */
enum T_prepstuffer_flags : int {
    PSF_NONE = 0,
    PSF_STAT = 1,         /* statistic column; not read by the executor */
    PSF_UNIXTIME = 2,     /* placeholder FROM_UNIXTIME(?), the value is a Unix time */
    PSF_ZERO_IS_NULL = 4, /* a zero or an empty text is written as NULL */
    PSF_FROMDB_ONLY = 8,  /* only read from the database: left out except in flat mode */
    PSF_DATACONVERT = 16, /* a TVT_NUM value passes the caller's conversion callback */
};

/* One column of a bulk statement, described over the caller's array: the value
 * of row i lies at array_start + offset + p * element_size, p being the i-th
 * index when an index list is given, else i. */
struct T_stuff_db_columndata {
    T_valtype valtype;
    void* array_start;
    unsigned long offset; /* at most PREPSTUFFER_MAX_OFFSET */
    unsigned long element_size;
    char indicator; /* indicator of a non-NULL, non-text value */
    const char* columnname;
    int flags;      /* T_prepstuffer_flags */
    T_key_uids key; /* for the conversion callback; KEY_NONE when none */
};

/* Converts value into newval; 0 when converted. */
typedef int (*data_convert_callback)(T_key_uids key, T_devid devid, const T_var_value* value,
                                     T_var_value* newval, T_upd_source src);

/* The template expanded for the tables and columns, as a new text (freed with
 * quvlib_free), or NULL when the template and the arguments do not fit; a text
 * that would keep an unexpanded macro does not fit. Flat mode sets column 0
 * (one "?" for the value) on the rows whose column 1 is in a list of elements
 * placeholders. */
char* expand_sql_macros(void* memin_stack_top, const char* caller_name, const char* caller_line,
                        const char* sql, unsigned short tables, const int* tableids,
                        const char** tablenames, unsigned short data_columns,
                        const T_stuff_db_columndata* columndata, unsigned short flat_mode,
                        unsigned short elements, const T_stuff_db_columndata* where_tuple);
/* original with pattern replaced (only the first occurrence when single), as a
 * new text; without an occurrence NULL, or a copy when dup_if_not_found.
 * NULL for any NULL argument or an empty pattern. */
char* string_replace(const char* original, const char* pattern, const char* replacement, int single,
                     int dup_if_not_found);

/* ---- Bulk executor (prepstuffer*.cpp) ---- */

/* Writes elements rows (flat mode: sets one value on the rows of the IN list
 * given by indexes) through a statement prepared once per SQL text and
 * connection. Result: *succ_retval when given, else the first generated id of
 * the batch (0 when none, and 0 when the batch was found stored after a lost
 * reply), both >= 0; or QRV_EINVAL, QRV_EINVDATA, QRV_ERTAPP, QRV_EFULL or
 * QRV_EDBQ. With fatal, a batch the server still refuses after its
 * re-preparation ends the process; a lost or silent server, a lock wait
 * timeout or a deadlock never does.
 *
 * A lost connection is re-established and the batch run again before the
 * failure counts, but only where that cannot write it twice: when the server
 * provably did not run it (not sent, statement of an earlier session, killed
 * and rolled back), or, when the reply was lost (the server may have
 * committed), for the insert-or-update, update and delete templates and for
 * a plain insert into a table whose unique key the insert sets; there a
 * duplicate key on the second run means the first one stored the batch, a
 * success. A plain insert without such a key whose reply was lost returns
 * QRV_EDBQ although the batch may be stored.
 *
 * Inside a caller's transaction (autocommit off, or one started) nothing runs
 * again: a lost connection, a changed session or a deadlock returns QRV_EDBQ
 * and the whole transaction has failed (the server rolled it back); the
 * caller starts it again from its beginning.
 *
 * QRV_EDBQ from an UPDATE or DELETE bound as an array can come after part of
 * the batch was committed: the server runs them row by row. Callers mark the
 * whole batch as not written and write it again (both are idempotent).
 *
 * A row the server refuses for its content (a data error: SQLSTATE class 22,
 * or 1366, 1406, 1264, 1292) never fails its batch: the rows run again one
 * by one in one transaction (the caller's, when it has one; an insert array
 * so refused stored nothing, an update or delete array may have stored rows
 * before the refused one, which run the same twice), each refused row is
 * logged once with its table, column and id columns (the server's text,
 * which quotes the value, only for a column not secret) and counts as
 * written, so that the caller drops its mark. The result is then that of a
 * success; its generated id is the first row stored's, later ones need not
 * follow. A failure of another kind during that run fails the batch as
 * above, with nothing of the run stored outside a caller's transaction. */
long db_prepstuffer(void* memin_stack_top, const char* caller_name, const char* caller_line,
                    MYSQL* prov_dbconn, const char* sql, unsigned short tables, const int* tableids,
                    const char** tablenames, unsigned short columns_in,
                    const T_stuff_db_columndata* columndata_in, T_devid* indexes,
                    unsigned int elements, int* succ_retval, T_stuff_db_columndata* wheredata,
                    unsigned short flat_mode, short fatal, short reset_when,
                    unsigned short expanded_already, data_convert_callback callb);

/* With dbconn: removes (and closes) that connection's statements, returns how
 * many. With incalloc_entries > 0: grows the cache by that many entries, 0.
 * Both or neither: -1. */
int db_prepstuffer_release_or_increase(const char* caller_name, const char* caller_line,
                                       MYSQL* dbconn, int incalloc_entries);

/* ---- Executor internals, shared by its files and tests ---- */

#define PREPSTUFFER_MAX_OFFSET 4096    /* larger column offsets are refused */
#define PREPSTUFFER_INIT_ENTRIES 20    /* cache entries at creation */
#define PREPSTUFFER_MAX_ENTRIES 4096   /* cache bound; keeps the 16-bit counters exact */
#define PREPSTUFFER_CONN_STMTS 256     /* prepared statements kept per connection */
#define PREPSTUFFER_BUSY_PAUSE 3       /* seconds between tries on a busy slot */
#define PREPSTUFFER_BUSY_WARN 10       /* warn after every this many pauses */
#define PREPSTUFFER_BUSY_MAX 100       /* pauses before giving up */
#define PREPSTUFFER_RECONNECT_SECONDS 10 /* of pings, a second apart, to get a lost server back */
#define PREPSTUFFER_FLAT_MAX 65534     /* placeholders of a flat IN list */
#define PREPSTUFFER_CALLPATH_LEN 1024

/* One statement slot: one entry prepared on one connection. Slots live on the
 * heap so that they stay put while their entry's list grows; the slot's lock
 * is held by the run using it and guards the fields below db_connection. */
struct T_db_conn_with_lock {
    MYSQL* db_connection; /* fixed for the slot's life */
    pthread_mutex_t lock;
    MYSQL_STMT* statement;           /* NULL until prepared, and after a failed preparation */
    unsigned short consecutive_errs; /* failed executions since the last success or preparation */
    uint64_t last_used;              /* use stamp, to close the least recently used */
};

/* One distinct SQL text. matching_lock guards db_conns and db_conns_prepared. */
struct T_stuff_entry {
    char* query;                      /* owned; the key, compared with strcmp */
    unsigned short db_conns_prepared; /* number of slots */
    T_db_conn_with_lock** db_conns;
    pthread_mutex_t matching_lock;
};

/* The array moves (growth, purge) only while no run is counted. */
extern T_stuff_entry* prepstuffer_head;
extern std::atomic<unsigned short> prepstuffer_entries; /* written under prepstuffer_lock_match */
extern unsigned short prepstuffer_allocated;            /* under prepstuffer_lock_match */
extern std::atomic<int> prepstuffer_initialized;
extern int prepstuffers_running; /* under prepstuffer_lock_count */
extern pthread_mutex_t prepstuffer_lock_init, prepstuffer_lock_match, prepstuffer_lock_inc,
    prepstuffer_lock_count, prepstuffer_lock_dec;

/* Bound data of one parameter for one run. */
struct T_stuff_db_compiled_data {
    void* array; /* values of all rows, as the client library reads them */
    enum enum_field_types type;
    char* indicators; /* one per row */
    my_bool is_unsigned;
};

/* prepstuffer_cache.cpp */
/* Creates the cache on first use. */
void prepstuffer_init();
/* The entry of sql, added when new, with this run counted; QRV_EFULL when the
 * cache is at its bound and no entry can be dropped. */
int prepstuffer_entry_get(const char* sql, const char* callpath, T_stuff_entry** entry);
/* The slot of conn in entry, locked for this run; pauses while another run
 * holds it, QRV_EFULL after PREPSTUFFER_BUSY_MAX pauses. */
int prepstuffer_slot_get(T_stuff_entry* entry, MYSQL* conn, const char* sql,
                         T_db_conn_with_lock** slot);
/* Before a preparation on conn: closes conn's least recently used idle
 * statement when conn already holds PREPSTUFFER_CONN_STMTS of them. */
void prepstuffer_make_room(MYSQL* conn, const T_db_conn_with_lock* keep);
/* Ends a counted run. */
void prepstuffer_run_end();

/* prepstuffer_outcome.cpp */
/* What a failure number says about the batch. */
enum T_ps_outcome {
    PSO_FAILED,  /* the server ran and refused it; nothing of it stays (see above for arrays) */
    PSO_NOT_RUN, /* the connection was gone before the server ran it */
    PSO_UNKNOWN, /* the reply was lost: it may have been committed */
};
T_ps_outcome prepstuffer_outcome(unsigned int err);
/* 1 when err (sqlstate its SQLSTATE) refuses the content of a row (a value
 * the column cannot hold, a bad date...), not the connection, a lock or a key. */
int prepstuffer_data_error(unsigned int err, const char* sqlstate);
/* 1 when err says only that the statement handle is of an earlier session:
 * the server ran nothing, and the connection itself may be fine. */
int prepstuffer_stale_statement(unsigned int err);
/* 1 when conn has autocommit off or a transaction started, as the server last said. */
int prepstuffer_in_transaction(MYSQL* conn);
/* 1 when sql is a template whose second run writes the same rows. */
int prepstuffer_idempotent(const char* sql, unsigned short expanded_already);
/* 1 when text is a plain INSERT that sets every column of a unique key of its
 * table (none nullable or generated), so a stored row refuses a copy; asks
 * the server. */
int prepstuffer_insert_keyed(MYSQL* conn, const char* text);

/* prepstuffer_rows.cpp */
/* After the batch of elements rows bound by binds over data failed on stmt
 * with a data error: resets stmt and runs the rows one by one, in a
 * transaction of its own unless in_txn; each row the server refuses for its
 * content is logged (prepstuffer_refused_log, keys from the id columns and
 * wheredata) and passed over. 0 with *first_id the first generated
 * id (0 when none); QRV_EDBQ with *err when another failure stopped the
 * run (outside in_txn nothing of it is stored then). */
long prepstuffer_rows(MYSQL_STMT* stmt, MYSQL* conn, const MYSQL_BIND* binds,
                      const T_stuff_db_compiled_data* data, unsigned int nbinds,
                      unsigned int elements, const T_stuff_db_columndata* cols,
                      unsigned short ncols, const T_stuff_db_columndata* wheredata, int in_txn,
                      const char* query, const char* callpath, long* first_id, unsigned int* err);
/* Logs row (of rows) refused with stmt's error: the table of query, the
 * column the server names, keys; the server's text only when that column
 * is named and not secret (the text quotes the value). */
void prepstuffer_refused_log(MYSQL_STMT* stmt, const char* query, unsigned int row,
                             unsigned int rows, const char* keys, const char* callpath);

/* prepstuffer_bind.cpp */
/* Gathers the parameters of all rows: the columns, then the where column;
 * flat mode: the value of column 0, then one per element. Returns the number
 * of binds; *data has two entries in flat mode, else one per bind. */
int prepstuffer_collect(const T_stuff_db_columndata* cols, unsigned short ncols,
                        const T_stuff_db_columndata* wheredata, const T_devid* indexes,
                        unsigned int elements, unsigned short flat_mode,
                        data_convert_callback callb, const char* sql, const char* callpath,
                        T_stuff_db_compiled_data** data, MYSQL_BIND** binds);
void prepstuffer_free(T_stuff_db_compiled_data* data, MYSQL_BIND* binds, unsigned int ndata);
/* The debug lines of a run: columns and query, then the first
 * dbg_db_datadump_items values. */
void prepstuffer_dump(const T_stuff_db_columndata* cols, unsigned short ncols,
                      const T_stuff_db_columndata* wheredata, const T_stuff_db_compiled_data* data,
                      unsigned int nbinds, unsigned int elements, unsigned short flat_mode,
                      const char* query);
