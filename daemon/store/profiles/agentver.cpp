/* agentver.cpp -- the agent-version registry. */
#include "agentver.h"

#include "simpletables.h"

// Keeps agent versions, tagged with device family bits, in one growing array and hands out indexes
// into it. A request passes the source and range checks before any lock is taken; then, under the
// DT_AGENT_VERSIONS lock, it finds a matching element or appends one. Indexes stay valid because
// nothing here removes or reorders elements, but an append may move the array, so a pointer into
// it must not outlive the lock.
T_agent_version* agent_versions = nullptr;
uint16_t agent_versions_elems = 0;

/* Indexes are 16-bit everywhere (the devices' agver_idx, the count). */
#define AGENT_VERSIONS_MAX UINT16_MAX

// Versions are stored as uint16_t, where 65536 would become 0; the highest number accepted is
// 65534.
static int version_number_ok(int n) {
    return n >= 0 && n <= 65534;
}

int agent_version_getcreate(T_devtype type, int major, int minor, int patchlevel, uint16_t actual,
                            T_upd_source source, int locked_already) {
    if (source != US_DEVICE && source != US_USER && source != US_AUTO) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR, "Invalid update source (%d) in %s.", (int)source,
                          "agent_version_getcreate");
        return QRV_EINVDATA;
    }
    quvlib_debug_area(0, QDA_GENERIC, QDL_DEBUG,
                      "Creating agent version, devtype is %d, major is %d, minor is %d, "
                      "patchlevel is %d, actual is %hu, us is %d.",
                      (int)type, major, minor, patchlevel, actual, (int)source);
    /* A number beyond a version's range would be stored cut to another version. */
    if (!version_number_ok(major) || !version_number_ok(minor) || !version_number_ok(patchlevel))
        return QRV_EINVDATA;

    if (!locked_already)
        simpletable_lock(DT_AGENT_VERSIONS);
    int rv = QRV_EINVDATA;
    int elems = agent_versions_elems;
    // On an empty array 0.0.0 passes and becomes element 0; afterwards it is refused before the
    // search could match that element.
    if (elems > 0 && major == 0 && minor == 0 && patchlevel == 0)
        goto done;
    for (int i = 0; i < elems; i++) {
        const T_agent_version* v = &agent_versions[i];
        // One shared family bit is enough and the lowest index wins. A match is returned
        // unchanged: actual is stored only in a new element.
        if ((v->device_type & type) && v->version[0] == major && v->version[1] == minor &&
            v->version[2] == patchlevel) {
            rv = i;
            goto done;
        }
    }
    if (elems >= AGENT_VERSIONS_MAX) {
        rv = QRV_EFULL;
        goto done;
    }
    {
        agent_versions =
            (T_agent_version*)quvlib_realloc(agent_versions, elems * sizeof(T_agent_version),
                                             (elems + 1) * sizeof(T_agent_version), nullptr, 0);
        // Taken after the realloc, as the old address may be gone. The enclosing braces let the
        // gotos above reach done without jumping into the scope of an initialised variable.
        T_agent_version* v = &agent_versions[elems];
        v->version[0] = (uint16_t)major;
        v->version[1] = (uint16_t)minor;
        v->version[2] = (uint16_t)patchlevel;
        v->version[3] = 0;
        v->actual = actual;
        if (valid_devtype(type) || source == US_AUTO) {
            v->device_type = type;
        } else {
            quvlib_debug_area(0, QDA_PROF, QDL_ERR,
                              "Invalid device type specified when creating agent no. %d: %d. "
                              "Auto-setting to Linux.",
                              elems, (int)type);
            v->device_type = DEVT_LINUX;
        }
        v->synced_to_db = source == US_USER ? 1 : 0;
        agent_versions_elems = (uint16_t)(elems + 1);
        simpletable_elems(DT_AGENT_VERSIONS, elems + 1, 1);
        rv = elems;
    }
done:
    if (!locked_already)
        simpletable_unlock(DT_AGENT_VERSIONS);
    return rv;
}
