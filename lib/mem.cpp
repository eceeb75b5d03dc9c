/* mem.cpp -- the allocation wrappers (zeroed blocks, zero-filled growth,
 * exhaustion ends the process), memory sources, the stack-depth check and the
 * truncation counters. The wrappers log outside memstat_lock. */
#include "mem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qrv.h"

void* plain_alloc(size_t size) {
    /* calloc(0) may answer NULL; a size of 0 must still give a block. */
    void* p = calloc(1, size ? size : 1);
    if (!p)
        quvlib_abort("Fatal: Alloc/Calloc failure", QRV_EMEM);
    return p;
}

char* plain_strdup(const char* string) {
    if (!string)
        return nullptr;
    char* p = strdup(string);
    if (!p)
        quvlib_abort("Fatal: Allocation failure in strdup", QRV_EMEM);
    return p;
}

static const char* sub_text(const T_memcaller_source* caller) {
    return caller->subcaller ? caller->subcaller : "";
}

static const char* caller_text(const T_memcaller_source* caller) {
    return caller->caller ? caller->caller : "";
}

/* 1 when this call is to be logged and recorded: instrumentation is on and
 * the call names its source; a call without one is counted as a miss. */
static int instrumented(const T_memcaller_source* caller) {
    if (!memin)
        return 0;
    if (!caller)
        memin_miss++;
    return caller != nullptr;
}

char* quvlib_alloc(size_t size, const T_memcaller_source* caller) {
    char* p = (char*)plain_alloc(size);
    if (instrumented(caller)) {
        quvlib_debug_area(0, QDA_MEMIN, QDL_SUPERDEBUG, "Caller: %s, sub: %s, addsize: %ld",
                          caller_text(caller), sub_text(caller), (long)size);
        quvlib_memstat_add(caller, p, size);
    }
    return p;
}

char* quvlib_strdup(const char* string, const T_memcaller_source* caller) {
    if (!string)
        return nullptr;
    char* p = plain_strdup(string);
    if (instrumented(caller)) {
        size_t len = strlen(p);
        quvlib_debug_area(0, QDA_MEMIN, QDL_SUPERDEBUG, "Caller: %s, sub: %s, strdup: %ld",
                          caller_text(caller), sub_text(caller), (long)len);
        quvlib_memstat_add(caller, p, len);
    }
    return p;
}

void* quvlib_realloc(void* pointer, size_t origsize, size_t newsize,
                     const T_memcaller_source* caller, int shrink_from_begin) {
    if (!pointer)
        return quvlib_alloc(newsize, caller);
    if (origsize == newsize)
        return pointer;
    char* p;
    void* release = nullptr;
    int inst = instrumented(caller);
    int from_begin = shrink_from_begin && newsize < origsize;
    if (from_begin || inst) {
        /* A new block, the old one released only after the statistics moved
         * its record: realloc would free the old address at once, and another
         * thread could be handed it and record it in between. from_begin keeps
         * the tail, dropping the head. Uninstrumented, so that the statistics
         * see one resize, not an anonymous allocation. */
        p = (char*)plain_alloc(newsize);
        size_t keep = newsize < origsize ? newsize : origsize;
        memcpy(p, (char*)pointer + (from_begin ? origsize - newsize : 0), keep);
        release = pointer;
    } else {
        /* realloc(p, 0) would free the block and answer NULL. */
        p = (char*)realloc(pointer, newsize ? newsize : 1);
        if (!p)
            quvlib_abort("Fatal: Alloc/Calloc failure", QRV_EMEM);
        if (newsize > origsize)
            memset(p + origsize, 0, newsize - origsize);
    }
    if (inst) {
        quvlib_debug_area(0, QDA_MEMIN, QDL_SUPERDEBUG,
                          "Caller: %s sub: %s, realloc from %ld to %ld", caller_text(caller),
                          sub_text(caller), (long)origsize, (long)newsize);
        quvlib_memstat_resize(caller, pointer, p, newsize);
    }
    free(release);
    return p;
}

int quvlib_free(void* ptr, const T_memcaller_source* caller) {
    if (!ptr)
        return -1;
    if (instrumented(caller)) {
        quvlib_debug_area(0, QDA_MEMIN, QDL_SUPERDEBUG, "Caller: %s, sub: %s, dealloc: %p",
                          caller_text(caller), sub_text(caller), ptr);
        quvlib_memstat_remove(caller, ptr);
    }
    free(ptr);
    return 0;
}

/* Source strings are plain: building a source must not count as an anonymous allocation. */
void quvlib_init_source(T_memcaller_source* caller, const char* name) {
    if (!caller || !name)
        return;
    caller->caller = plain_strdup(name);
    caller->subcaller = nullptr;
}

void quvlib_add_source(T_memcaller_source* caller, const char* name) {
    if (!caller || !name)
        return;
    if (!caller->subcaller) {
        caller->subcaller = plain_strdup(name);
        return;
    }
    size_t old = strlen(caller->subcaller);
    const char* sep = old ? " / " : "";
    size_t len = old + strlen(sep) + strlen(name);
    char* path = (char*)plain_alloc(len + 1);
    snprintf(path, len + 1, "%s%s%s", caller->subcaller, sep, name);
    free(caller->subcaller);
    caller->subcaller = path;
}

void quvlib_copyadd_source(T_memcaller_source* newsource, const T_memcaller_source* oldsource,
                           const char* name) {
    if (!newsource)
        return;
    newsource->caller = oldsource ? plain_strdup(oldsource->caller) : nullptr;
    newsource->subcaller = oldsource ? plain_strdup(oldsource->subcaller) : nullptr;
    if (name)
        quvlib_add_source(newsource, name);
}

void stackcheck_set_thresholds(unsigned long max_crit, unsigned long max_err,
                               unsigned long max_warn, unsigned long max_note,
                               unsigned long max_info, unsigned long max_debug) {
    stack_mark[QDL_CRIT] = max_crit;
    stack_mark[QDL_ERR] = max_err;
    stack_mark[QDL_WARN] = max_warn;
    stack_mark[QDL_NOTE] = max_note;
    stack_mark[QDL_INFO] = max_info;
    stack_mark[QDL_DEBUG] = max_debug;
    stack_mark[QDL_SUPERDEBUG] = 0;
}

int taviklib_stackcheck(void* memin_stack_top, T_qdl level, const char* funcname, int line,
                        int report) {
    if (!memin_stack_top)
        return 0;
    volatile char here = 0;
    uintptr_t top = (uintptr_t)memin_stack_top;
    uintptr_t now = (uintptr_t)&here;
    size_t depth = top > now ? (size_t)(top - now) : 0;
    int last = level > QDL_SUPERDEBUG ? QDL_SUPERDEBUG : level;
    /* Thresholds fall with the level: the first exceeded one is the most severe. */
    for (int i = QDL_CRIT; i <= last; i++) {
        if (stack_mark[i] < depth) {
            if (report)
                quvlib_debug_area(0, QDA_MEMIN, (unsigned short)i,
                                  "Stack usage (%zu) over threshold (%zu) in %s at line %d.\n",
                                  depth, (size_t)stack_mark[i],
                                  funcname ? funcname : "<funcname not provided>", line);
            return 1;
        }
    }
    return 0;
}

void smallbuf_ctr_inc(T_smallbuf_name name) {
    if (name != SMBF_KEYD && name != SMBF_GETSTRING)
        return;
    std::lock_guard<std::mutex> guard(smallbuf_locks[name]);
    smallbuf_counters[name]++;
}
