/* memstat.cpp -- memory statistics: one record per live block, counters per
 * caller and sub-caller path, and their dump. Everything here runs under
 * memstat_lock and allocates plainly, never through the wrappers it counts. */
#include <cstdlib>
#include <cstring>

#include "mem.h"
#include "qrv.h"

// Yields "" for a missing source or name, so that the %s conversions in the error messages never
// receive NULL.
static const char* src_caller(const T_memcaller_source* s) {
    return s && s->caller ? s->caller : "";
}

static const char* src_sub(const T_memcaller_source* s) {
    return s && s->subcaller ? s->subcaller : "";
}

// The record gets its own copies of the names, so it outlives the source it was made from. The
// source and its caller name must not be NULL here; the entry points check both before taking the
// lock.
static T_mem_obj_info* new_obj_info(const T_memcaller_source* source, size_t size) {
    T_mem_obj_info* info = (T_mem_obj_info*)plain_alloc(sizeof(T_mem_obj_info));
    info->caller = plain_strdup(source->caller);
    info->subcaller = plain_strdup(source->subcaller);
    info->size = size;
    return info;
}

static void free_obj_info(T_mem_obj_info* info) {
    free(info->caller);
    free(info->subcaller);
    free(info);
}

// Appends without looking for an equal name; memstat_gimme_subcaller searches first, which keeps
// names unique within a caller. Returns the new number of records, so success is at least 1 and
// any negative value is an error.
int quvlib_memstat_add_subcaller(t_memcaller* caller, const char* name) {
    if (!caller || !name)
        return QRV_EINVAL;
    // Only name and parent are set below, so the counters rely on plain_alloc handing out zeroed
    // memory.
    T_mem_subcaller_info* sub = (T_mem_subcaller_info*)plain_alloc(sizeof(T_mem_subcaller_info));
    sub->name = plain_strdup(name);
    sub->parent = caller;
    // The array holds pointers, so growing it may move the array but never a record. A record
    // pointer obtained earlier stays valid while further sub-callers are added.
    T_mem_subcaller_info** grown = (T_mem_subcaller_info**)realloc(
        caller->subcaller, sizeof(T_mem_subcaller_info*) * (size_t)(caller->subcaller_elems + 1));
    if (!grown)
        quvlib_abort("Fatal: Alloc/Calloc failure", QRV_EMEM);
    caller->subcaller = grown;
    caller->subcaller[caller->subcaller_elems++] = sub;
    return caller->subcaller_elems;
}

// Meant to follow a failed lookup: emplace leaves an existing entry of the same name in place, and
// the new caller would then not be in the map. The subname serves the error message only; its
// record is made later by memstat_gimme_subcaller.
t_memcaller* quvlib_memstat_newcaller(const char* name, const char* subname) {
    if (!name)
        return nullptr;
    t_memcaller* caller = (t_memcaller*)plain_alloc(sizeof(t_memcaller));
    caller->name = plain_strdup(name);
    // The unnamed record has to be added first, because the dump labels index 0 as the caller's
    // own.
    int r = quvlib_memstat_add_subcaller(caller, "");
    if (r < 0)
        quvlib_debug_area(0, QDA_MEMIN, QDL_ERR,
                          "Unable to allocate own subcaller datastruct for caller %s/%s, error %d",
                          name, subname ? subname : "", r);
    memstat_callers.emplace(caller->name, caller);
    return caller;
}

// Linear search by exact name. The name "" finds the caller's own record, which is how a source
// without a sub-caller is counted. Without create, a miss gives NULL and changes nothing.
T_mem_subcaller_info* memstat_gimme_subcaller(t_memcaller* caller, const char* name, int create) {
    if (!caller || !name)
        return nullptr;
    for (int i = 0; i < caller->subcaller_elems; i++)
        if (strcmp(caller->subcaller[i]->name, name) == 0)
            return caller->subcaller[i];
    if (!create || quvlib_memstat_add_subcaller(caller, name) < 0)
        return nullptr;
    // The record just added is the last one.
    return caller->subcaller[caller->subcaller_elems - 1];
}

// Pure lookup for the owner of a recorded block: it creates nothing, since adding or resizing the
// block has already made its records.
T_mem_subcaller_info* memstat_find_caller(const T_mem_obj_info* block) {
    if (!block || !block->caller)
        return nullptr;
    auto it = memstat_callers.find(block->caller);
    if (it == memstat_callers.end())
        return nullptr;
    return memstat_gimme_subcaller(it->second, block->subcaller ? block->subcaller : "", 0);
}

// Unlike the lookup by block, this creates the caller and the sub-caller record on first use, so a
// new call site needs no registration.
T_mem_subcaller_info* memstat_find_caller(const T_memcaller_source* source) {
    if (!source || !source->caller)
        return nullptr;
    auto it = memstat_callers.find(source->caller);
    t_memcaller* caller = it != memstat_callers.end()
                              ? it->second
                              : quvlib_memstat_newcaller(source->caller, source->subcaller);
    return memstat_gimme_subcaller(caller, src_sub(source), 1);
}

/* Books one operation on a record of either kind; 0 for an unknown operation.
 * A TAF_realloc size is the difference new minus old, negative ones wrapping
 * as unsigned arithmetic does. */
template <class R> static int book(R* r, size_t size, T_alloc_oper oper) {
    switch (oper) {
    case TAF_alloc:
        r->totsize += size, r->allocations++, r->items++;
        return 1;
    case TAF_dealloc:
        // The size must be the one booked earlier for this block, otherwise the unsigned total
        // drifts or wraps below zero.
        r->totsize -= size, r->deallocations++, r->items--;
        return 1;
    case TAF_realloc:
        // The block stays with its owner, so items does not change.
        r->totsize += size, r->reallocations++;
        return 1;
    case TAF_realloc_out:
        r->totsize -= size, r->reallocations_out++, r->items--;
        return 1;
    case TAF_realloc_in:
        r->totsize += size, r->reallocations_in++, r->items++;
        return 1;
    default:
        return 0;
    }
}

/* Books on the record and, equally, on its caller. */
void memstat_subcaller_update(T_mem_subcaller_info* record, size_t size, T_alloc_oper oper) {
    if (!record)
        return;
    // An unknown operation changes neither record, so the caller's totals remain the sums of its
    // sub-callers.
    if (book(record, size, oper))
        book(record->parent, size, oper);
    else
        quvlib_debug_area(0, QDA_MEMIN, QDL_ERR, "%s: unsupported memin operation requested: %d",
                          "memstat_subcaller_update", (int)oper);
}

void memstat_caller_update(const T_memcaller_source* source, T_alloc_oper oper, size_t size,
                           const T_mem_obj_info* block) {
    switch (oper) {
    case TAF_alloc:
        memstat_subcaller_update(memstat_find_caller(source), size, TAF_alloc);
        break;
    case TAF_dealloc:
        if (!block) {
            quvlib_debug_area(0, QDA_MEMIN, QDL_ERR,
                              "Request to dealloc non-existing object from caller/sub: %s/%s.",
                              src_caller(source), src_sub(source));
            return;
        }
        // The release is charged to the names stored with the block, not to whoever frees it. A
        // block allocated by A and freed by B lowers A's totals; the source is used only in the
        // message above.
        memstat_subcaller_update(memstat_find_caller(block), size, TAF_dealloc);
        break;
    case TAF_realloc: {
        if (!block) {
            quvlib_debug_area(0, QDA_MEMIN, QDL_ERR,
                              "Request to realloc non-existing object from caller/sub: %s/%s.",
                              src_caller(source), src_sub(source));
            return;
        }
        // Both lookups return the record itself, so comparing pointers tells whether the same
        // caller and sub-caller path keeps the block.
        T_mem_subcaller_info* begcaller = memstat_find_caller(block);
        T_mem_subcaller_info* caller2 = memstat_find_caller(source);
        if (begcaller == caller2) {
            // Shrinking 100 bytes to 60 passes 60 - 100, which wraps; adding it to a total of 500
            // still gives 460.
            memstat_subcaller_update(begcaller, size - block->size, TAF_realloc);
            return;
        }
        // Ownership changes: the old owner gives up the old size and the new owner takes the full
        // new size. For 100 bytes grown to 150, one record loses 100 and the other gains 150.
        memstat_subcaller_update(begcaller, block->size, TAF_realloc_out);
        memstat_subcaller_update(caller2, size, TAF_realloc_in);
        // Between two sub-callers of one caller, both bookings hit the same parent. Its bytes and
        // items already come out right (-100 + 150 = +50, -1 + 1 = 0), but for the caller as a
        // whole this is one plain reallocation, so the in and out counts are taken back.
        if (begcaller && caller2 && begcaller->parent == caller2->parent) {
            t_memcaller* c = caller2->parent;
            c->reallocations++, c->reallocations_in--, c->reallocations_out--;
        }
        break;
    }
    // TAF_realloc_in and TAF_realloc_out end here too: they are derived above from TAF_realloc and
    // are not accepted from outside.
    default:
        quvlib_debug_area(0, QDA_MEMIN, QDL_ERR, "%s: unsupported memin operation requested: %d",
                          "memstat_caller_update", (int)oper);
    }
}

int quvlib_memstat_add(const T_memcaller_source* source, const void* block, size_t size) {
    if (!source || !source->caller || !block)
        return QRV_EINVAL;
    std::lock_guard<std::mutex> guard(memstat_lock);
    // A block already on record keeps its first owner and size; the second add is only counted, so
    // no bytes are booked twice.
    if (memstat_objs.count(block)) {
        memstat_doubleadd++;
        return QRV_ENOTUNIQUE;
    }
    T_mem_obj_info* info = new_obj_info(source, size);
    memstat_objs.emplace(block, info);
    memstat_caller_update(source, TAF_alloc, size, info);
    return 0;
}

int quvlib_memstat_remove(const T_memcaller_source* source, const void* block) {
    if (!source || !source->caller || !block)
        return QRV_EINVAL;
    std::lock_guard<std::mutex> guard(memstat_lock);
    auto it = memstat_objs.find(block);
    if (it == memstat_objs.end()) {
        memstat_notexist++;
        quvlib_debug_area(0, QDA_MEMIN, QDL_ERR, "Invalid dealloc ptr %p from caller %s/%s", block,
                          source->caller, src_sub(source));
        return QRV_ENOMATCH;
    }
    T_mem_obj_info* info = it->second;
    // Book before erasing: the update reads the owner and size from info, which is freed two steps
    // later.
    memstat_caller_update(source, TAF_dealloc, info->size, info);
    memstat_objs.erase(it);
    free_obj_info(info);
    return 0;
}

int quvlib_memstat_resize(const T_memcaller_source* source, const void* orig_block,
                          const void* new_block, size_t newsize) {
    if (!source || !source->caller || !orig_block || !new_block)
        return QRV_EINVAL;
    std::lock_guard<std::mutex> guard(memstat_lock);
    auto it = memstat_objs.find(orig_block);
    if (it == memstat_objs.end()) {
        memstat_invrealloc++;
        quvlib_debug_area(0, QDA_MEMIN, QDL_ERR,
                          "Invalid realloc ptr %p from caller %s/%s, processing alloc-only",
                          orig_block, source->caller, src_sub(source));
        // Without a record the old size and owner are unknown, so nothing can be subtracted.
        memstat_caller_update(source, TAF_alloc, newsize, nullptr);
        return QRV_ENOMATCH;
    }
    T_mem_obj_info* info = it->second;
    // Must run while info still holds the old size and owner, from which the difference or the
    // transfer is worked out.
    memstat_caller_update(source, TAF_realloc, newsize, info);
    if (orig_block == new_block) {
        // The old names are freed before the new ones are copied, so source must not point into
        // this record.
        free(info->caller);
        free(info->subcaller);
        info->caller = plain_strdup(source->caller);
        info->subcaller = plain_strdup(source->subcaller);
        info->size = newsize;
        return 0;
    }
    memstat_objs.erase(it);
    free_obj_info(info);
    // A reference into the map: a missing key is created with a NULL pointer, and the assignment
    // below stores the new record in place.
    T_mem_obj_info*& slot = memstat_objs[new_block];
    // The new address still had a record, so an earlier release of it was never recorded. It is
    // replaced, since a key can hold one record only.
    if (slot) {
        memstat_doubleadd++;
        free_obj_info(slot);
    }
    slot = new_obj_info(source, newsize);
    return 0;
}

#define DUMP_AREAS (QDA_DBGSYS | QDA_MEMIN)
#define DUMP_LEVEL (QDL_NOTE | QDL_NOTHROTTLE)

static void dump_counters(const char* label, const char* name, size_t totsize, int items,
                          int allocs, int deallocs, int reallocs, int in, int out) {
    quvlib_debug_area(0, DUMP_AREAS, DUMP_LEVEL,
                      "%s%s: %zu bytes in %d blocks; alloc %d, dealloc %d, realloc %d "
                      "(in %d, out %d).",
                      label, name, totsize, items, allocs, deallocs, reallocs, in, out);
}

void quvlib_dump_memstats() {
    if (!memin) {
        quvlib_debug_area(0, DUMP_AREAS, QDL_ERR | QDL_NOTHROTTLE,
                          "Memory instrumentation data not available as memory instrumentation "
                          "was not enabled.");
        return;
    }
    unsigned int truncated[SMBF_INDEX];
    for (int i = 0; i < SMBF_INDEX; i++) {
        // Each counter is copied under its own lock, released at the end of the pass, so none of
        // these locks is held together with memstat_lock.
        std::lock_guard<std::mutex> guard(smallbuf_locks[i]);
        truncated[i] = smallbuf_counters[i];
    }
    // Held until the end so that totals and sub-caller lines belong to one moment. The mutex is
    // not recursive: logging from here must not come back into the statistics.
    std::lock_guard<std::mutex> guard(memstat_lock);
    quvlib_debug_area(0, DUMP_AREAS, DUMP_LEVEL,
                      "Memory statistics: %zu live blocks, %zu callers; memin_miss %d, "
                      "memstat_doubleadd %d, memstat_notexist %d, memstat_invrealloc %d; "
                      "truncated buffers: keyd %u, getstring %u.",
                      memstat_objs.size(), memstat_callers.size(), memin_miss.load(),
                      memstat_doubleadd, memstat_notexist, memstat_invrealloc, truncated[SMBF_KEYD],
                      truncated[SMBF_GETSTRING]);
    for (const auto& [name, c] : memstat_callers) {
        dump_counters("Caller ", c->name, c->totsize, c->items, c->allocations, c->deallocations,
                      c->reallocations, c->reallocations_in, c->reallocations_out);
        for (int i = 0; i < c->subcaller_elems; i++) {
            const T_mem_subcaller_info* s = c->subcaller[i];
            dump_counters("\tsub ", i == 0 ? "(own)" : s->name, s->totsize, s->items,
                          s->allocations, s->deallocations, s->reallocations, s->reallocations_in,
                          s->reallocations_out);
        }
    }
}
