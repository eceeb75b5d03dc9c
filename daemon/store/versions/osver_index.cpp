/* osver_index.cpp -- the version registry's indexes: per family, hash tables
 * of fixed size from a version's text, its four numbers and its database id
 * to its entry, so that a look-up costs the same however many versions are
 * known. Entries are only ever added, so readers probe without a lock: a
 * slot is filled once, with a release store, after the entry is complete. */
#include <cstring>

#include "osver.h"

/* Twice the most entries a family may hold: probe runs stay short. */
#define OSVER_INDEX_SLOTS 4096
static_assert(OSVER_INDEX_SLOTS >= 2 * OSVER_FAMILY_MAX, "index too small for the cap");
static_assert((OSVER_INDEX_SLOTS & (OSVER_INDEX_SLOTS - 1)) == 0, "slots must be a power of 2");

enum T_osver_key { OK_TEXT, OK_NUM, OK_ID, OK_KEYS };

static std::atomic<T_ost_entry*> slots[OK_KEYS][OST_MAX][OSVER_INDEX_SLOTS];
static std::atomic<int> entries[OST_MAX];

static uint32_t hash_text(const char* s) {
    uint32_t h = 2166136261u; /* FNV-1a */
    for (; *s; s++)
        h = (h ^ (unsigned char)*s) * 16777619u;
    return h;
}

static uint32_t hash_num(const uint16_t* v) {
    uint64_t k = (uint64_t)v[0] << 48 | (uint64_t)v[1] << 32 | (uint64_t)v[2] << 16 | v[3];
    return (uint32_t)((k * 0x9E3779B97F4A7C15ull) >> 32);
}

static uint32_t hash_id(int id) {
    return (uint32_t)id * 2654435761u;
}

static uint32_t entry_hash(T_osver_key k, const T_ost_entry* e) {
    switch (k) {
    case OK_TEXT:
        return hash_text(e->string);
    case OK_NUM:
        return hash_num(e->version);
    default:
        return hash_id(e->db_value);
    }
}

void osver_index_add(T_ost_entry* e) {
    for (int k = 0; k < OK_KEYS; k++) {
        std::atomic<T_ost_entry*>* t = slots[k][e->ostype];
        uint32_t i = entry_hash((T_osver_key)k, e) & (OSVER_INDEX_SLOTS - 1);
        while (t[i].load(std::memory_order_relaxed))
            i = (i + 1) & (OSVER_INDEX_SLOTS - 1);
        t[i].store(e, std::memory_order_release);
    }
    entries[e->ostype].fetch_add(1, std::memory_order_relaxed);
}

int osver_count(T_ost family) {
    return entries[family].load(std::memory_order_relaxed);
}

/* Of the entries that are not deleted and match, the one with the highest
 * numbers (the first in the family's list); best when it is higher. */
static T_ost_entry* probe(T_osver_key k, T_ost family, uint32_t h, const char* text,
                          const uint16_t* num, int id, T_ost_entry* best) {
    std::atomic<T_ost_entry*>* t = slots[k][family];
    for (uint32_t i = h & (OSVER_INDEX_SLOTS - 1);; i = (i + 1) & (OSVER_INDEX_SLOTS - 1)) {
        T_ost_entry* e = t[i].load(std::memory_order_acquire);
        if (!e)
            return best;
        if (e->deleted.load(std::memory_order_relaxed))
            continue;
        bool match = k == OK_TEXT  ? strcmp(e->string, text) == 0
                     : k == OK_NUM ? vmmpcmp(e->version, num) == 0
                                   : e->db_value == id;
        if (match && (!best || vmmpcmp(e->version, best->version) > 0))
            best = e;
    }
}

T_ost_entry* osver_index_find(T_ost family, const char* verstring, const int* dbvalue,
                              const uint16_t* ver) {
    T_ost_entry* best = nullptr;
    if (verstring)
        best = probe(OK_TEXT, family, hash_text(verstring), verstring, nullptr, 0, best);
    if (ver)
        best = probe(OK_NUM, family, hash_num(ver), nullptr, ver, 0, best);
    if (dbvalue)
        best = probe(OK_ID, family, hash_id(*dbvalue), nullptr, nullptr, *dbvalue, best);
    return best;
}

void osver_index_reset() {
    for (auto& key : slots)
        for (auto& family : key)
            for (auto& s : family)
                s.store(nullptr, std::memory_order_relaxed);
    for (auto& n : entries)
        n.store(0, std::memory_order_relaxed);
}
