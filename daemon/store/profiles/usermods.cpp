/* usermods.cpp -- the user-module registry. Every module line of every push
 * looks a module up, hence the index beside the array. */
#include "usermods.h"

#include "simpletables.h"

T_user_module* user_modules = nullptr;
/* Never destroyed: threads that outlive main may still look modules up. */
T_umod_map& umod_map = *new T_umod_map;

/* Devices keep an element's index in 16 bits. */
#define USER_MODULES_MAX (UINT16_MAX + 1)

int umod_getcreate(const char* name, const char* version, int16_t internal, int16_t available,
                   int16_t approved, int16_t hidden, int create, int locked_already,
                   uint16_t dbidx) {
    if (!name)
        return QRV_EINVAL;
    /* Looked up as views: copies only for an append. */
    auto key = std::make_tuple(std::string_view(name), version != nullptr,
                               std::string_view(version ? version : ""));
    if (!locked_already)
        simpletable_lock(DT_UMS);
    int rv = QRV_ENOMATCH;
    int elems = simpletable_elems(DT_UMS);
    auto found = umod_map.find(key);
    if (found != umod_map.end()) {
        rv = found->second;
    } else if (create && elems >= USER_MODULES_MAX) {
        rv = QRV_EFULL;
    } else if (create) {
        user_modules =
            (T_user_module*)quvlib_realloc(user_modules, elems * sizeof(T_user_module),
                                           (elems + 1) * sizeof(T_user_module), nullptr, 0);
        T_user_module* m = &user_modules[elems];
        m->name = quvlib_strdup(name, nullptr);
        m->version = version ? quvlib_strdup(version, nullptr) : nullptr;
        m->internal = internal;
        m->available = available;
        m->approved = approved;
        m->hidden = hidden;
        m->dbidx = dbidx;
        if (elems != 0)
            quvlib_debug_area(0, QDA_DEVDATA, QDL_NOTE, "Added UM %s, version %s.", name,
                              version ? version : "N/A");
        umod_map.emplace(std::make_tuple(std::string(name), version != nullptr,
                                         std::string(version ? version : "")),
                         elems);
        simpletable_elems_inc(DT_UMS, 1, 1);
        rv = elems;
    }
    if (!locked_already)
        simpletable_unlock(DT_UMS);
    return rv;
}
