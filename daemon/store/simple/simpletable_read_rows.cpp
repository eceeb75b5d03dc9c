/* simpletable_read_rows.cpp -- the row handlers of the simple-table read for
 * the registries whose owners get or create an element by its row: name
 * tables, key groups and keys, agent versions, user modules, agent profiles
 * and custom scripts. Columns come in the registry's order. */
#include "agentver.h"
#include "aprof.h"
#include "confprof.h"
#include "custscripts.h"
#include "simpletable_sync.h"
#include "usermods.h"

// Passes each database row to the get-or-create function of its registry, with the columns as
// arguments. simpletable_read calls one handler per row and acts on the answer: a taken row counts
// towards the synced total, a passed one does not, and a stop ends the read with the value left in
// r->result. Groups have to be loaded before keys, since a key finds its group through the map of
// group database ids.
T_st_rowfate simpletable_read_strint(T_st_read* r, char** raw, const T_linked_data* v) {
    (void)raw;
    T_sqltable table = r->row->tablename;
    bool fw = table == DT_FWFNAMES;
    // The row id is not handed over: the name takes its place by order of arrival, which check_id
    // has verified unless a single row was asked for.
    int rv = add_name_in_simpletable_strint(table, fw ? &fwfnames : &modelnames,
                                            fw ? &fwfname_map : &modelname_map, v[1].value.str, 1,
                                            1, 1);
    if (rv < 0) {
        quvlib_debug_area(0, QDA_DBQ, QDL_ERR, "Failure when rereading %s from DB.",
                          fw ? "FWFNAME" : "MODELNAMES");
        return STR_PASSED;
    }
    return STR_TAKEN;
}

T_st_rowfate simpletable_read_group(T_st_read* r, char** raw, const T_linked_data* v) {
    (void)raw;
    int id = v[0].value.num;
    int rv = confgroup_getcreate(v[1].value.str, 1, &id, 0, 1);
    if (rv < 0) {
        char buf[128];
        simpletable_msg(r->msg, "Error when adding group %s.",
                        log_text(buf, sizeof buf, v[1].value.str));
        r->result = rv;
        return STR_STOP;
    }
    // Compared rather than assigned, because a read of one specific row can bring an id below the
    // highest seen.
    if (conf_grp_max_db_idx < id)
        conf_grp_max_db_idx = id;
    return STR_TAKEN;
}

T_st_rowfate simpletable_read_key(T_st_read* r, char** raw, const T_linked_data* v) {
    char buf[128];
    const char* name = v[1].value.str;
    int gid = db_read_int(v[2].value, "config_keys", name, raw[2]);
    // The column holds the group's database id, while confkey_getcreate gets the value mapped to
    // it. A NULL column reads as 0 and is looked up like any other id.
    auto group = conf_group_dbiidx.find(gid);
    if (group == conf_group_dbiidx.end()) {
        simpletable_msg(r->msg, "Group needed by key %s does not exist.",
                        log_text(buf, sizeof buf, name));
        r->result = 1;
        return STR_STOP;
    }
    int id = v[0].value.num;
    int rv = confkey_getcreate(name, group->second, 1, &id, 0, 1);
    if (rv < 0) {
        r->result = rv;
        return STR_STOP;
    }
    if (conf_key_max_db_idx < id)
        conf_key_max_db_idx = id;
    return STR_TAKEN;
}

T_st_rowfate simpletable_read_agentver(T_st_read* r, char** raw, const T_linked_data* v) {
    (void)raw;
    // The device type is stored in its database form and converted first. As with the names, the
    // row id is not passed on.
    int rv = agent_version_getcreate((T_devtype)transform_devtype(v[1].value.num, US_USER),
                                     v[2].value.num, v[3].value.num, v[4].value.num,
                                     (uint16_t)v[5].value.num, US_USER, 1);
    if (rv < 0) {
        simpletable_msg(r->msg, "Error when adding agent version.");
        r->result = rv;
        return STR_STOP;
    }
    return STR_TAKEN;
}

T_st_rowfate simpletable_read_umod(T_st_read* r, char** raw, const T_linked_data* v) {
    (void)r;
    (void)raw;
    umod_getcreate(v[1].value.str, v[2].value.str, (int16_t)v[3].value.num,
                   (int16_t)v[4].value.num, (int16_t)v[5].value.num, (int16_t)v[6].value.num, 1, 1,
                   (uint16_t)v[0].value.num);
    return STR_TAKEN;
}

T_st_rowfate simpletable_read_aprof(T_st_read* r, char** raw, const T_linked_data* v) {
    (void)raw;
    // Agent profiles load once per process: the flag is set after the first complete read, and
    // from then on the first row that arrives ends the read with QRV_EFULL.
    if (aprof_initialized) {
        r->result = QRV_EFULL;
        return STR_STOP;
    }
    aprof_create(v[0].value.num, v[1].value.str, v[2].value.num, v[3].value.num, v[4].value.num,
                 v[5].value.num, v[6].value.num, v[7].value.num, v[8].value.num, v[9].value.num, 1);
    return STR_TAKEN;
}

T_st_rowfate simpletable_read_custscript(T_st_read* r, char** raw, const T_linked_data* v) {
    (void)raw;
    // The element count is raised here only on a nonzero result; with 0 it stays as it is, and the
    // row is taken either way.
    if (cs_updcreate(v[0].value.num, v[1].value.str, v[2].value.num, v[3].value.num) != 0)
        simpletable_elems_inc(r->row->tablename, 1, 1);
    return STR_TAKEN;
}
