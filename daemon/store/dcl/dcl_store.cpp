/* dcl_store.cpp -- the writers' side of the change log: structures handed to
 * threads, rings of stores that a writer fills without a lock, and their
 * collection by the manager into the processed buffer.
 *
 * Invariants: a store's used and status, and a structure's status, are read
 * by the other side, so they are atomic (release on write, acquire on read).
 * A slot is complete before used counts it. Only the writer links a new store
 * after its current one, under that store's lock; only the manager frees a
 * store, under its lock, and it frees only stores the writer has left. */
#include <atomic>
#include <cstdint>
#include <cstring>

#include "dcl.h"
#include "utf8.h"

template <typename T> static std::atomic_ref<T> at(T& v) {
    return std::atomic_ref<T>(v);
}

static T_dcl_structure_status struct_status(T_dcl_structure* s) {
    return at(s->status).load(std::memory_order_acquire);
}

int dcl_register() {
    if (!at(dcl.initialized).load(std::memory_order_acquire))
        return QRV_ENOTREADY;
    int token = QRV_EFULL;
    pthread_mutex_lock(&dcl.lock);
    for (int i = 0; i < DCL_STRUCTURES; i++) {
        T_dcl_structure* s = &dcl.structures[i];
        if (struct_status(s) != DCL_ISTRUCT_READY)
            continue;
        if (s->next_store_capacity == 0) {
            s->next_store_capacity = DCL_STORE_SLOTS;
            dcl_store_getnext(i);
            quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Setting DCL structure %d as used.", i);
        } else {
            quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL: reusing istruct %d.", i);
        }
        /* Publishes the stores to the manager. */
        at(s->status).store(DCL_ISTRUCT_USED, std::memory_order_release);
        token = i;
        break;
    }
    pthread_mutex_unlock(&dcl.lock);
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG | QDL_NOTHROTTLE,
                      "Returning DCL structure %d to thread.", token);
    return token;
}

T_dcl_itemstore* dcl_new_store(int capacity) {
    T_dcl_itemstore* st = (T_dcl_itemstore*)quvlib_alloc(sizeof(T_dcl_itemstore), nullptr);
    st->elements = (T_dcl_logitem_extended*)quvlib_alloc(
        (size_t)capacity * sizeof(T_dcl_logitem_extended), nullptr);
    st->size = (uint16_t)capacity;
    pthread_mutex_init(&st->lock, nullptr);
    return st;
}

int dcl_store_getnext(int index) {
    T_dcl_structure* s = &dcl.structures[index];
    T_dcl_itemstore* w = s->writer_actual;
    if (w == nullptr) {
        if (s->handler_actual != nullptr)
            quvlib_debug_area(0, QDA_STATIS, QDL_WARN,
                              "DCL structure %d has no writer actual but nonempty handler actual. "
                              "This may indicate memory leak and coding problem.",
                              index);
        T_dcl_itemstore* st = dcl_new_store(s->next_store_capacity);
        at(st->status).store(DCL_ISTORE_ACTUAL, std::memory_order_relaxed);
        st->next = st;
        s->handler_actual = st;
        s->writer_actual = st;
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL: First store: %p", (void*)st);
        return 0;
    }
    /* w->next changes only here, in this thread, so it is read unlocked. */
    T_dcl_itemstore* next = w->next;
    if (next != nullptr && next != w &&
        at(next->status).load(std::memory_order_acquire) == DCL_ISTORE_FREE) {
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL: Switching to next free store: %p",
                          (void*)next);
        at(next->status).store(DCL_ISTORE_ACTUAL, std::memory_order_relaxed);
        s->writer_actual = next;
    } else {
        T_dcl_itemstore* st = dcl_new_store(s->next_store_capacity);
        at(st->status).store(DCL_ISTORE_ACTUAL, std::memory_order_relaxed);
        st->next = next != nullptr ? next : w;
        pthread_mutex_lock(&w->lock);
        w->next = st;
        pthread_mutex_unlock(&w->lock);
        s->writer_actual = st;
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL: Switched to new store: %p", (void*)st);
    }
    at(w->status).store(DCL_ISTORE_FULL, std::memory_order_release);
    return 0;
}

/* A copy of text, each byte outside well-formed UTF-8 replaced by U+FFFD:
 * device texts reach the log without the value store (a firmware line),
 * and the server refuses a malformed text with its row. */
static char* valid_copy(const char* text) {
    size_t bad, n = strlen(text);
    utf8_chars(text, &bad);
    char* out = quvlib_alloc(n + 2 * bad + 1, nullptr);
    utf8_clean(text, out, SIZE_MAX, n + 2 * bad);
    return out;
}

int dcl_logone(int token, T_dcl_source source, uint16_t changed, T_dcl_atom atom,
               T_var_value value, T_devid* devid, uint16_t* eid, const char* etxt) {
    if (token < 0 || token >= DCL_STRUCTURES)
        return QRV_EINVAL;
    if (source < DCL_SOURCE_QUVEX || source > DCL_SOURCE_USER) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR, "DCL Logger request with invalid source %d.",
                          (int)source);
        return QRV_EINVAL;
    }
    T_dcl_structure* s = &dcl.structures[token];
    if (struct_status(s) != DCL_ISTRUCT_USED) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR, "DCL Logger request for unused structure %d.",
                          token);
        return QRV_ENOTREADY;
    }
    if (s->writer_actual == nullptr) {
        quvlib_debug_area(0, QDA_STATIS, QDL_WARN, "DCL structure (%d) with no writer actual store!.",
                          token);
        dcl_store_getnext(token);
    }
    if (at(s->writer_actual->status).load(std::memory_order_relaxed) != DCL_ISTORE_ACTUAL) {
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Actual DCL store is outdated.");
        dcl_store_getnext(token);
    }

    T_dcl_itemstore* st = s->writer_actual;
    uint16_t n = at(st->used).load(std::memory_order_relaxed);
    T_dcl_logitem* it = &st->elements[n].content;
    it->source = source;
    it->atom = atom;
    dcl_dump_atom(&it->atom, QDL_DEBUG);
    it->value.type = value.type;
    it->value.flags = value.flags;
    it->changed = changed;
    it->devid = devid ? *devid : 0;
    it->eid = eid ? *eid : 0;
    it->etxt = etxt ? valid_copy(etxt) : nullptr;
    switch (value.type) {
    case TVT_NUM:
    case TVT_SBOOL:
        it->value.num = value.num;
        break;
    case TVT_LONG:
    case TVT_ULONG:
        it->value.bnum = value.bnum;
        break;
    case TVT_FLO:
        it->value.real = value.real;
        break;
    case TVT_STR:
        /* The record always owns its copy, whatever the caller's flags say. */
        it->value.str = valid_copy(value.str ? value.str : "");
        it->value.flags &= (uint16_t) ~(VFLAG_STATIC | VFLAG_CONST);
        break;
    default:
        break;
    }
    it->occured = time(nullptr);
    st->elements[n].used = 1;
    if (n + 1 == st->size)
        dcl_store_getnext(token);
    /* Publication: the slot is complete. */
    at(st->used).store((uint16_t)(n + 1), std::memory_order_release);
    return 0;
}

void dcl_process_item(int index, uint16_t element) {
    T_dcl_itemstore* h = dcl.structures[index].handler_actual;
    T_dcl_logitem_extended* slot = &h->elements[element];
    if (slot->used == 0) {
        quvlib_debug_area(0, QDA_STATIS, QDL_ERR, "Processing unused DCL item!");
        return;
    }
    T_dcl_internalstore* p = &dcl.proc;
    if (p->taken == p->allocated) {
        p->items = (T_dcl_logitem_processed*)quvlib_realloc(
            p->items, (size_t)p->allocated * sizeof(T_dcl_logitem_processed),
            (size_t)p->allocated * 2 * sizeof(T_dcl_logitem_processed), nullptr, 0);
        p->allocated *= 2;
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Increasing PI DCL buffer to %d",
                          p->allocated);
    }
    T_dcl_logitem_processed* pi = &p->items[p->taken];
    pi->content = slot->content; /* the texts now belong to the processed record */
    pi->exporter_flags = 0;
    dcl_dump_atom(&pi->content.atom, QDL_DEBUG);
    const T_var_value* v = &pi->content.value;
    char* t = pi->txtvalue;
    size_t ts = sizeof pi->txtvalue;
    switch (v->type) {
    case TVT_NUM:
        snprintf(t, ts, "%d", v->num);
        break;
    case TVT_LONG:
        snprintf(t, ts, "%ld", v->lnum);
        break;
    case TVT_STR: {
        /* A cut never splits a UTF-8 character: the database refuses those. */
        size_t n = (size_t)snprintf(t, ts, "%s", v->str ? v->str : "");
        if (n >= ts) {
            n = ts - 1;
            while (n > 0 && ((unsigned char)v->str[n] & 0xC0) == 0x80)
                n--;
            t[n] = '\0';
        }
        break;
    }
    case TVT_SBOOL:
        snprintf(t, ts, "%d", v->num ? 1 : 0);
        break;
    case TVT_FLO:
        snprintf(t, ts, "%.2f", v->real);
        break;
    case TVT_ULONG:
        snprintf(t, ts, "%lu", (unsigned long)v->bnum);
        break;
    default:
        t[0] = '\0';
        quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "Invalid type in %s, item %d, structure %d.",
                          __PRETTY_FUNCTION__, (int)element, index);
        break;
    }
    p->taken++;
}

int dcl_process_structure(int index) {
    quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "%s: structure %d", __PRETTY_FUNCTION__, index);
    if (index < 0 || index >= DCL_STRUCTURES)
        return QRV_EINVAL;
    T_dcl_structure* s = &dcl.structures[index];
    if (struct_status(s) == DCL_ISTRUCT_READY) {
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Empty structure processing: %d", index);
        return 0;
    }
    int collected = 0;
    for (;;) {
        T_dcl_itemstore* h = s->handler_actual;
        uint16_t used = at(h->used).load(std::memory_order_acquire);
        while (h->processed < used) {
            dcl_process_item(index, h->processed);
            h->processed++;
            collected++;
        }
        if (h->processed < h->size)
            break;
        /* Complete: the writer counted the last slot after moving on. */
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "Actual DCL istore is fully processed.");
        memset(h->elements, 0, (size_t)h->size * sizeof(T_dcl_logitem_extended));
        h->processed = 0;
        at(h->used).store(0, std::memory_order_relaxed);
        pthread_mutex_lock(&h->lock);
        T_dcl_itemstore* next = h->next;
        if (next == nullptr) {
            pthread_mutex_unlock(&h->lock);
            quvlib_debug_area(0, QDA_STATIS, QDL_ERR,
                              "Unable to find next itemstore for structure %d.", index);
            break;
        }
        /* Publishes the cleared store to the writer. */
        at(h->status).store(DCL_ISTORE_FREE, std::memory_order_release);
        s->handler_actual = next;
        pthread_mutex_unlock(&h->lock);
        quvlib_debug_area(0, QDA_STATIS, QDL_DEBUG, "DCL processing: jumping to next istore %p.",
                          (void*)next);
    }
    return collected;
}
