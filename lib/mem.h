/* mem.h -- allocation wrappers (zeroed blocks, zero-filled growth, exhaustion
 * ends the process, so callers never check for NULL), optional per-caller
 * memory statistics, the stack-depth check and truncation counters. */
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "log.h"

/* Who allocates; built by call sites only while memin is on, else they pass NULL. */
struct T_memcaller_source {
    char* caller;    /* owned: the caller's function signature text */
    char* subcaller; /* owned or NULL: further names joined by " / " */
};

enum T_alloc_oper : int {
    TAF_alloc = 0,
    TAF_dealloc = 1,
    TAF_realloc = 2,
    TAF_realloc_out = 3,
    TAF_realloc_in = 4,
};

enum T_smallbuf_name : int {
    SMBF_KEYD = 0,      /* database column expressions of keys */
    SMBF_GETSTRING = 1, /* value texts rendered into a caller's buffer */
    SMBF_INDEX = 2,     /* number of counters */
};

extern volatile int memin;          /* memory instrumentation on */
extern std::atomic<int> memin_miss; /* counted outside memstat_lock */
extern int memstat_doubleadd, memstat_notexist, memstat_invrealloc; /* under memstat_lock */
extern unsigned long stack_mark[QDL_COUNT];
extern T_qdl stackcheck_actlevel;
extern unsigned int smallbuf_counters[SMBF_INDEX];
extern std::mutex smallbuf_locks[SMBF_INDEX]; /* one per counter; need no set-up */

char* quvlib_alloc(size_t size, const T_memcaller_source* caller);
char* quvlib_strdup(const char* string, const T_memcaller_source* caller);
void* quvlib_realloc(void* pointer, size_t origsize, size_t newsize,
                     const T_memcaller_source* caller, int shrink_from_begin);
int quvlib_free(void* ptr, const T_memcaller_source* caller);

void quvlib_init_source(T_memcaller_source* caller, const char* name);
void quvlib_add_source(T_memcaller_source* caller, const char* name);
void quvlib_copyadd_source(T_memcaller_source* newsource, const T_memcaller_source* oldsource,
                           const char* name);
void quvlib_dump_memstats();

void stackcheck_set_thresholds(unsigned long max_crit, unsigned long max_err,
                               unsigned long max_warn, unsigned long max_note,
                               unsigned long max_info, unsigned long max_debug);
int taviklib_stackcheck(void* memin_stack_top, T_qdl level, const char* funcname, int line,
                        int report);
void smallbuf_ctr_inc(T_smallbuf_name name);

/* ---- Statistics internals, shared by the memory files and their tests. ---- */

struct t_memcaller;

/* Counters of one sub-caller path of a caller. */
struct T_mem_subcaller_info {
    size_t totsize;
    char* name; /* "" for the caller's own record */
    int items, allocations, deallocations, reallocations, reallocations_in, reallocations_out;
    t_memcaller* parent;
};

/* Counters of one caller name, the sums of its sub-caller records. */
struct t_memcaller {
    size_t totsize;
    char* name;
    int items, allocations, deallocations, reallocations, reallocations_in, reallocations_out;
    T_mem_subcaller_info** subcaller; /* [0] is always the own, unnamed record */
    int subcaller_elems;
};

/* One recorded live block. */
struct T_mem_obj_info {
    char* caller;
    char* subcaller; /* NULL when none */
    size_t size;
};

/* Both guarded by memstat_lock, which also covers every record above. */
extern std::unordered_map<const void*, T_mem_obj_info*>& memstat_objs;
extern std::map<std::string, t_memcaller*, std::less<>>& memstat_callers;
extern std::mutex memstat_lock;

int quvlib_memstat_add(const T_memcaller_source* source, const void* block, size_t size);
int quvlib_memstat_remove(const T_memcaller_source* source, const void* block);
int quvlib_memstat_resize(const T_memcaller_source* source, const void* orig_block,
                          const void* new_block, size_t newsize);
/* The functions below expect memstat_lock held. */
t_memcaller* quvlib_memstat_newcaller(const char* name, const char* subname);
int quvlib_memstat_add_subcaller(t_memcaller* caller, const char* name);
T_mem_subcaller_info* memstat_gimme_subcaller(t_memcaller* caller, const char* name, int create);
T_mem_subcaller_info* memstat_find_caller(const T_mem_obj_info* block);
T_mem_subcaller_info* memstat_find_caller(const T_memcaller_source* source);
void memstat_caller_update(const T_memcaller_source* source, T_alloc_oper oper, size_t size,
                           const T_mem_obj_info* block);
void memstat_subcaller_update(T_mem_subcaller_info* record, size_t size, T_alloc_oper oper);

/* Uninstrumented allocation for the logging and statistics internals, which
 * must never re-enter the wrappers; exhaustion still ends the process. */
void* plain_alloc(size_t size);
char* plain_strdup(const char* string);
