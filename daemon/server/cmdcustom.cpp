/* cmdcustom.cpp -- the custom-script commands: one line per operation the
 * device's queue holds, after which the queue is empty. The registry lock
 * is held from the first look-up until the queue is emptied, so a script's
 * version cannot change between its line and the emptying. */
#include <string>

#include "cmdtext.h"
#include "cmdwriters.h"
#include "custom.h"
#include "custscripts.h"

// Turns the device's queued script operations into one command text, with the lines joined by
// newlines and no newline at the end. Each entry is matched with the script map, which supplies
// the version for an upload. Entries that cannot be turned into a line are logged and dropped, and
// the queue is cleared whatever came out of it.
#define CS_VERSION_SIZE 21

// Returns 0 even when no line came out; *ddstr then stays as cmd_device_slot left it, cleared.
// Callers must therefore look at the text and not only at the return code.
int phel_custupd(T_devid devid, int, char** ddstr, const T_parsed_line*, const char**, int, char**,
                 T_var_value*, T_linked_data**, int*, int, T_upd_source) {
    if (cmd_device_slot(devid, ddstr) != 0)
        return QRV_EINVAL;
    T_devid_str ids;
    didstr_fast(ids, devid);
    T_device_data* d = &d_devices[devid];
    std::string lines;
    int emitted = 0;

    pthread_mutex_lock(&map_custscripts_lock);
    for (int i = 0; i < d->custscript_updates_elems; i++) {
        const T_custscript_updates* e = &d->custscript_updates[i];
        if (e->script_id == 0 && e->oper == CS_EMPTY)
            continue; /* a free entry: nothing was asked */
        // Fresh for each entry, so a removal after an upload does not inherit its version. Script
        // 7 at version 3 gives "7.3" for an upload and "7." for a removal.
        char version[CS_VERSION_SIZE] = "";
        auto rec = map_custscripts.find(e->script_id);
        // A script no longer in the map gets no line, not even for a removal.
        if (rec == map_custscripts.end()) {
            quvlib_debug_area(devid, QDA_USERACT, QDL_ERR,
                              "Invalid script id in agent profile. [%d:%s]", (int)devid, ids);
            continue;
        }
        switch (e->oper) {
        case CS_EMPTY:
            break;
        case CS_UPLOAD:
            snprintf(version, sizeof version, "%d", rec->second.version);
            [[fallthrough]];
        case CS_REMOVE: {
            if (e->script_id == 0) {
                quvlib_debug_area(devid, QDA_USERACT, QDL_ERR,
                                  "Discarding command for custom script id 0 [%d:%s]", (int)devid,
                                  ids);
                break;
            }
            char* line = cmd_format("%s %d.%s",
                                    dev_cmds[e->oper == CS_UPLOAD ? CMD_CUSTADD : CMD_CUSTDEL],
                                    e->script_id, version);
            if (!lines.empty())
                lines += '\n';
            lines += line;
            quvlib_free(line, nullptr);
            emitted++;
            break;
        }
        // Counted although no line is added, which is why the test after the loop also looks at
        // whether lines is empty.
        default:
            quvlib_debug_area(devid, QDA_USERACT, QDL_ERR,
                              "Invalid custom script operation (%d) [%d:%s]", (int)e->oper,
                              (int)devid, ids);
            emitted++;
            break;
        }
    }
    if (emitted == 0 || lines.empty())
        quvlib_debug_area(devid, QDA_USERACT, QDL_WARN,
                          "Empty custom script export detected while called to export. [%d:%s]",
                          (int)devid, ids);
    else
        *ddstr = quvlib_strdup(lines.c_str(), nullptr);
    // Discarded entries are wiped along with the exported ones, so a bad entry is not reported
    // again at the next export. The count is reset last because it bounds this loop.
    for (int i = 0; i < d->custscript_updates_elems; i++)
        d->custscript_updates[i] = {0, CS_EMPTY};
    d->custscript_updates_elems = 0;
    pthread_mutex_unlock(&map_custscripts_lock);
    return 0;
}
