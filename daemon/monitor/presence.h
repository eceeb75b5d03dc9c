/* presence.h -- a set of devices (members of a monitoring group, devices an
 * alert found matching): an ordered map from device number to a 16-bit value,
 * where sets keep the device number itself. Kept as one sorted array so that
 * a reader copies a whole group of 65534 devices with one memcpy under the
 * group's lock; inserts in ascending order (the registry load) append. */
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "devices.h"

struct T_device_presence {
    typedef std::pair<T_devid, uint16_t> T_entry;
    std::vector<T_entry> v; /* ascending by device number, one entry per device */

    T_device_presence() = default;
    T_device_presence(std::initializer_list<T_entry> l) {
        for (const T_entry& e : l)
            (*this)[e.first] = e.second;
    }

    std::vector<T_entry>::iterator find(T_devid d) {
        auto it = std::lower_bound(v.begin(), v.end(), d,
                                   [](const T_entry& e, T_devid k) { return e.first < k; });
        return it != v.end() && it->first == d ? it : v.end();
    }
    std::vector<T_entry>::const_iterator find(T_devid d) const {
        return const_cast<T_device_presence*>(this)->find(d);
    }
    /* The value of d, inserted as 0 when absent. */
    uint16_t& operator[](T_devid d) {
        if (!v.empty() && v.back().first < d) {
            v.emplace_back(d, 0);
            return v.back().second;
        }
        auto it = std::lower_bound(v.begin(), v.end(), d,
                                   [](const T_entry& e, T_devid k) { return e.first < k; });
        if (it == v.end() || it->first != d)
            it = v.insert(it, T_entry(d, 0));
        return it->second;
    }
    size_t erase(T_devid d) {
        auto it = find(d);
        if (it == v.end())
            return 0;
        v.erase(it);
        return 1;
    }
    size_t count(T_devid d) const { return find(d) != v.end() ? 1 : 0; }
    size_t size() const { return v.size(); }
    bool empty() const { return v.empty(); }
    void clear() { v.clear(); }
    std::vector<T_entry>::iterator begin() { return v.begin(); }
    std::vector<T_entry>::iterator end() { return v.end(); }
    std::vector<T_entry>::const_iterator begin() const { return v.begin(); }
    std::vector<T_entry>::const_iterator end() const { return v.end(); }
};
