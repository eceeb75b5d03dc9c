/* todb_register.cpp -- rows for new devices in the five tables every device
 * has, in batches, and their EVENT_NEWDEV rows.
 *
 * The inserts update an existing row instead of failing on it: a batch cut
 * short leaves some tables holding its devices, and a retry must complete
 * it, not end the process on a duplicate key. Each device's texts are
 * copied under its update lock; no lock is held while a statement runs.
 * The devices row carries the agent and configuration profiles memory
 * holds, since a webservice that assigned them before the row existed had
 * no row to update. */
#include <cstddef>
#include <cstring>

#include "aprof.h"
#include "tavikw.h"
#include "todb_lists.h"
#include "todb_register.h"
#include "todb_syncer.h"

static T_stuff_db_columndata reg_col(const char* name, T_valtype type, size_t offset,
                                     int flags = 0) {
    T_stuff_db_columndata c{};
    c.flags = flags;
    c.valtype = type;
    c.offset = offset;
    c.element_size = sizeof(T_reg_row);
    c.indicator = type == TVT_STR ? (char)STMT_INDICATOR_NTS : 0;
    c.columnname = name;
    c.key = KEY_NONE;
    return c;
}

static const T_stuff_db_columndata dev_cols[] = {
    reg_col("id_device", TVT_NUM, offsetof(T_reg_row, id)),
    reg_col("devid", TVT_STR, offsetof(T_reg_row, devid_p)),
    reg_col("device_token", TVT_STR, offsetof(T_reg_row, dev_token_p)),
    reg_col("cert_token", TVT_STR, offsetof(T_reg_row, cert_token_p)),
    reg_col("dev_type", TVT_NUM, offsetof(T_reg_row, dev_type)),
    reg_col("machine_id", TVT_STR, offsetof(T_reg_row, machine_id)),
    reg_col("agent_profile", TVT_NUM, offsetof(T_reg_row, agent_profile), PSF_ZERO_IS_NULL),
    reg_col("config_profile", TVT_NUM, offsetof(T_reg_row, config_profile), PSF_ZERO_IS_NULL),
};
static const T_stuff_db_columndata id_col[] = {
    reg_col("id_device", TVT_NUM, offsetof(T_reg_row, id))};
static const T_stuff_db_columndata mongrp_cols[] = {
    reg_col("id_device", TVT_NUM, offsetof(T_reg_row, id)),
    reg_col("mongrp_id", TVT_NUM, offsetof(T_reg_row, mongrp))};
const T_reg_insert reg_inserts[REG_TABLES] = {
    {DT_DEVICES, dev_cols, 8, "devices",
     "Failed to register devices, db_prepstuffer error code was %d [%s]"},
    {DT_DEVSTATS, id_col, 1, "devstats",
     "Failed to register devices (devstats), db_prepstuffer error code was %d [%s]"},
    {DT_MONGRPMAP, mongrp_cols, 2, "mongrp",
     "Failed to register devices (mongrp), db_prepstuffer error code was %d [%s]"},
    {DT_DEVNOTES, id_col, 1, "notes",
     "Failed to register devices (notes), db_prepstuffer error code was %d [%s]"},
    {DT_CUSTOM_DATA, id_col, 1, "custom",
     "Failed to register devices (device_custom_fields), db_prepstuffer error code was %d "
     "[%s]"},
};

/* The database ids of the device's agent and configuration profiles; the
 * caller holds its update lock. */
static void profile_ids(const T_device_data* d, int* agent, int* config) {
    int slot = d->aprof_idx >= 0 && d->aprof_idx < AGENT_PROFILE_SLOTS ? d->aprof_idx : 0;
    *agent = aprof_word(agent_profiles[slot].db_id).load();
    *config = d->profile_dbid;
}

void reg_row_copy(T_devid dev, T_reg_row* r) {
    const T_device_data* d = &d_devices[dev];
    r->id = dev;
    r->dev_type = transform_devtype(a_devices[dev].devtype, US_AUTO);
    r->mongrp = 1;
    didstr_fast(r->devid, dev);
    memcpy(r->dev_token, d->dev_token, sizeof r->dev_token);
    memcpy(r->cert_token, d->cert_token, sizeof r->cert_token);
    r->machine_id = d->machine_id ? quvlib_strdup(d->machine_id, nullptr) : nullptr;
    r->devid_p = r->devid;
    r->dev_token_p = r->dev_token;
    r->cert_token_p = r->cert_token;
    profile_ids(d, &r->agent_profile, &r->config_profile);
}

/* Copies the device's texts and profile ids; 0, or -1 when it is busy or no
 * longer new. */
static int copy_device(T_devid dev, T_reg_row* r) {
    if (lock_deviceupd(dev, LCK_SYNCER_TODB, 1) != 0)
        return -1;
    uint16_t flags = device_flags(dev).load(std::memory_order_relaxed);
    int rv = -1;
    if ((flags & POS_USED) && !(flags & (REG_IN_DB | DELETED))) {
        reg_row_copy(dev, r);
        rv = 0;
    }
    unlock_deviceupd(dev);
    return rv;
}

/* The five inserts of one batch; 0, or -1 after logging the failed one. */
static int insert_batch(void* stack_top, MYSQL* db, T_reg_row* rows, int n) {
    for (const auto& ins : reg_inserts) {
        T_stuff_db_columndata cols[REG_MAX_COLS];
        for (unsigned c = 0; c < ins.ncols; c++) {
            cols[c] = ins.cols[c];
            cols[c].array_start = rows;
        }
        int tableid = ins.table;
        long r = db_prepstuffer(stack_top, "todb_syncer", ins.probe, db, sql_prep_insert_ondupkey,
                                1, &tableid, (const char**)G_dbtbl, ins.ncols, cols, nullptr,
                                (unsigned)n, nullptr, nullptr, 0, 1, 1, 0, nullptr);
        if (r < 0) {
            quvlib_debug_area(0, QDA_DBQ | QDA_DEVREG, QDL_ERR | QDL_NOTHROTTLE, ins.msg, (int)r,
                              quvlib_retval_string((int)r));
            return -1;
        }
        if (todb_cycle_probe)
            todb_cycle_probe(db, ins.probe);
    }
    return 0;
}

int todb_register(void* stack_top, MYSQL* db) {
    quvlib_debug_area(0, QDA_DBQ | QDA_DEVREG, QDL_DEBUG, "New devices for DB sync: %d", rlc);
    int batch = sqlbatch_register > 0 ? sqlbatch_register : 1;
    T_reg_row* rows = (T_reg_row*)quvlib_alloc((size_t)batch * sizeof(T_reg_row), nullptr);
    int* numbers = (int*)quvlib_alloc((size_t)rlc * sizeof(int), nullptr);
    char* idstrs = quvlib_alloc((size_t)rlc * 5, nullptr);
    int registered = 0;
    for (int start = 0; start < rlc; start += batch) {
        int n = 0;
        for (int k = start; k < rlc && k < start + batch; k++) {
            memset(&rows[n], 0, sizeof rows[n]);
            if (copy_device((T_devid)reg_list[k], &rows[n]) == 0)
                n++;
        }
        int rv = n > 0 ? insert_batch(stack_top, db, rows, n) : 0;
        for (int k = 0; k < n; k++) {
            if (rv == 0) {
                T_devid dev = (T_devid)rows[k].id;
                lock_deviceupd(dev, LCK_SYNCER_TODB, 0);
                /* A profile webservice in between may have found no row to
                 * update: the next cycle writes the row again. */
                int agent, config;
                profile_ids(&d_devices[dev], &agent, &config);
                bool same = agent == rows[k].agent_profile && config == rows[k].config_profile;
                if (same)
                    deviceflag_add(dev, REG_IN_DB);
                unlock_deviceupd(dev);
                if (!same) {
                    quvlib_debug_area(dev, QDA_DBQ | QDA_DEVREG, QDL_INFO,
                                      "Profiles of new device changed while its row was written, "
                                      "writing it again. [%d:%s]",
                                      (int)dev, rows[k].devid);
                    quvlib_free(rows[k].machine_id, nullptr);
                    continue;
                }
                numbers[registered] = dev;
                memcpy(idstrs + registered * 5, rows[k].devid, 5);
                registered++;
            }
            quvlib_free(rows[k].machine_id, nullptr);
        }
        if (rv != 0)
            break;
    }
    quvlib_debug_area(0, QDA_DEVREG, QDL_NOTE | QDL_NOTHROTTLE, "Registered %d device(s).",
                      registered);
    if (registered > 0) {
        const char** msgs = (const char**)quvlib_alloc((size_t)registered * sizeof(char*), nullptr);
        for (int k = 0; k < registered; k++)
            msgs[k] = idstrs + k * 5;
        save_m_events(db, EVENT_NEWDEV, registered, 0, registered, numbers, nullptr, msgs);
        quvlib_free(msgs, nullptr);
    }
    quvlib_free(idstrs, nullptr);
    quvlib_free(numbers, nullptr);
    quvlib_free(rows, nullptr);
    return registered;
}
