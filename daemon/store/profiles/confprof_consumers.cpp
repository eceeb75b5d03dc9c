/* confprof_consumers.cpp -- the devices a profile governs. One directive
 * profile may govern the whole fleet, so adding and removing go through an
 * index (device -> slot, and the free slots) instead of walking the slots. */
#include <queue>
#include <unordered_map>
#include <vector>

#include "confprof.h"

/* Lives as long as the profile's consumer list. */
struct T_cp_consumer_index {
    std::unordered_map<T_devid, int> slot; /* device -> its slot */
    std::priority_queue<int> free;         /* free slots, the highest on top */
    int allocated;                         /* capacity of consumers */
};

int conf_profile_add_consumer(int profile_dbid, T_devid device) {
    T_profile* p = conf_profile_getcreate(nullptr, profile_dbid, 0, nullptr, 0, 0, 0, 0);
    if (!p || profile_dbid == 0)
        return QRV_EINVAL;
    int rv = 0;
    pthread_mutex_lock(&p->lock);
    if (!p->consumers_idx)
        p->consumers_idx = new T_cp_consumer_index{};
    T_cp_consumer_index* idx = p->consumers_idx;
    if (idx->slot.count(device)) {
        rv = QRV_ENOTUNIQUE;
    } else if (!idx->free.empty()) {
        /* The last free slot, as a walk over the slots would remember it. */
        int s = idx->free.top();
        idx->free.pop();
        p->consumers[s] = device;
        idx->slot[device] = s;
    } else {
        if (p->consumers_elems == idx->allocated) {
            int grown = idx->allocated ? 2 * idx->allocated : 4;
            p->consumers = (T_devid*)quvlib_realloc(p->consumers,
                                                    idx->allocated * sizeof(T_devid),
                                                    grown * sizeof(T_devid), nullptr, 0);
            idx->allocated = grown;
        }
        p->consumers[p->consumers_elems] = device;
        idx->slot[device] = p->consumers_elems++;
    }
    pthread_mutex_unlock(&p->lock);
    return rv;
}

int conf_profile_remove_consumer(int profile_dbid, T_devid device) {
    if (profile_dbid == 0)
        return 0;
    T_profile* p = conf_profile_getcreate(nullptr, profile_dbid, 0, nullptr, 0, 0, 0, 0);
    if (!p)
        return QRV_EINVAL;
    int rv = QRV_ENOMATCH;
    pthread_mutex_lock(&p->lock);
    T_cp_consumer_index* idx = p->consumers_idx;
    auto it = idx ? idx->slot.find(device) : std::unordered_map<T_devid, int>::iterator();
    if (idx && it != idx->slot.end()) {
        p->consumers[it->second] = 0;
        idx->free.push(it->second);
        idx->slot.erase(it);
        rv = 0;
        if (idx->slot.empty()) {
            quvlib_free(p->consumers, nullptr);
            p->consumers = nullptr;
            p->consumers_elems = 0;
            delete idx;
            p->consumers_idx = nullptr;
        }
    }
    pthread_mutex_unlock(&p->lock);
    return rv;
}
