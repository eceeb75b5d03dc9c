/* simpletable_sync_prof.cpp -- the write of configuration profiles: a
 * config_profiles row for every profile that can have one, the device rows'
 * automatic_profile, and the values of every profile not yet synced.
 *
 * It lives beside the value writer it calls. Every write of profiles (this
 * cycle's and the profile webservice's) runs under profile_write_lock, so a
 * profile gets one row and its value writes do not interleave. Each row is
 * inserted by a statement of its own, so the id the database gives it is
 * exactly its id whoever else inserts into the table; the rows are few
 * after start-up. */
#include <cstring>
#include <vector>

#include "keytarget.h"
#include "profvals.h"
#include "simpletable_sync.h"
#include "tavikw.h"

static pthread_mutex_t profile_write_lock = PTHREAD_MUTEX_INITIALIZER;

/* delay_reasons by result. */
static const char* delay_reason(int r) {
    switch (r) {
    case QRV_EINIT:
        return "no DB id for profile";
    case QRV_EEMPTY:
        return "no values in profile";
    case QRV_ENOTREADY:
        return "some keys are not synced";
    default:
        return nullptr;
    }
}

/* A row's columns, in the registry's order after the database-only id. */
struct T_prof_row {
    int automatic, defaults, directive, master, os_version, fwfname;
};

/* Attributes read under conf_profile_array_lock. */
struct T_prof_attrs {
    int db_id;
    T_devid autoprofile_id;
    int master_id, is_directive, fwfname;
    T_ost_entry* osver;
};

static T_prof_attrs attrs_of(T_profile* p) {
    pthread_mutex_lock(&conf_profile_array_lock);
    T_prof_attrs a = {p->db_id, p->autoprofile_id, p->master_id, p->is_directive, p->fwfname,
                      p->osver};
    pthread_mutex_unlock(&conf_profile_array_lock);
    return a;
}

/* The automatic profile of a deleted device: never written back. */
static bool profile_deleted(T_profile* p) {
    return std::atomic_ref<int>(p->deleted).load(std::memory_order_relaxed) != 0;
}

static int device_in_db(T_devid dev) {
    return valid_devid(dev) && (device_flags(dev).load(std::memory_order_relaxed) & REG_IN_DB);
}

static int osver_db_value(T_ost_entry* e) {
    T_var_value in{}, out{};
    in.type = TVT_NUM;
    return db_val_transform(KEY_FWVER, 0, &in, &out, US_AUTO, e) == 0 ? out.num : 0;
}

static int fwfname_synced(int fwfname) {
    simpletable_lock(DT_FWFNAMES);
    int ok = fwfname > 0 && fwfname <= simpletable_elems(DT_FWFNAMES) &&
             fwfnames[fwfname - 1].synced != 0;
    simpletable_unlock(DT_FWFNAMES);
    return ok;
}

/* The row of a profile that may have one now; 0, or -1 when it waits or is
 * not to be written. */
static int profile_row(const T_prof_attrs* a, const char* trace, T_prof_row* row) {
    if (a->db_id != 0)
        return -1;
    if (a->autoprofile_id != 0) {
        if (!device_in_db(a->autoprofile_id))
            return -1;
    } else if ((a->osver && osver_db_value(a->osver) == 0) ||
               (a->fwfname != 0 && !fwfname_synced(a->fwfname))) {
        return -1;
    }
    if (!a->autoprofile_id && !a->osver && !a->is_directive) {
        quvlib_debug_area(0, QDA_PROF, QDL_ERR,
                          "Internal error catch: empty CFG profile ignored, callstack: %s.", trace);
        return -1;
    }
    memset(row, 0, sizeof *row);
    row->automatic = a->autoprofile_id;
    row->defaults = a->osver ? 1 : 0;
    row->directive = a->is_directive ? 1 : 0;
    row->master = a->master_id;
    if (!a->autoprofile_id) {
        if (a->osver) {
            row->os_version = osver_db_value(a->osver);
            if (row->os_version == 0)
                quvlib_debug_area(0, QDA_PROF, QDL_ERR, "Unable to convert OS version for profile.");
        }
        T_var_value in{}, out{};
        in.type = TVT_NUM;
        in.num = a->fwfname;
        if (db_val_transform(KEY_FWFNAME, 0, &in, &out, US_AUTO, nullptr) == 0)
            row->fwfname = out.num;
        else
            quvlib_debug_area(0, QDA_PROF, QDL_ERR, "Failed to convert FWFNAME for profile.");
    }
    return 0;
}

static T_stuff_db_columndata prof_col(const T_sql_simpletable* row, int c, size_t offset,
                                      void* base) {
    T_stuff_db_columndata col = row->columns[c];
    col.array_start = base;
    col.offset = offset;
    col.element_size = sizeof(T_prof_row);
    return col;
}

/* Inserts the row of profile index i; its id, or a negative code. */
static long insert_profile_row(void* stack_top, const char* trace, MYSQL* db,
                               const T_sql_simpletable* row, T_prof_row* pr) {
    T_stuff_db_columndata cols[] = {
        prof_col(row, 1, offsetof(T_prof_row, automatic), pr),
        prof_col(row, 2, offsetof(T_prof_row, defaults), pr),
        prof_col(row, 3, offsetof(T_prof_row, directive), pr),
        prof_col(row, 4, offsetof(T_prof_row, master), pr),
        prof_col(row, 5, offsetof(T_prof_row, os_version), pr),
        prof_col(row, 6, offsetof(T_prof_row, fwfname), pr),
    };
    int tableid = DT_CONF_PROFILES;
    return db_prepstuffer(stack_top, "simpletable_sync", trace, db, sql_prep_insert_simple, 1,
                          &tableid, (const char**)G_dbtbl, 6, cols, nullptr, 1, nullptr, nullptr, 0,
                          row->fatal, row->reset_when, 0, nullptr);
}

/* devices.automatic_profile of the devices whose automatic profile got its row. */
static void link_devices(void* stack_top, const char* trace, MYSQL* db,
                         const T_sql_simpletable* row, std::vector<int>& pairs) {
    /* pairs: profile id, device, profile id, device, ... */
    T_stuff_db_columndata set{}, where{};
    set.valtype = where.valtype = TVT_NUM;
    set.array_start = where.array_start = pairs.data();
    set.element_size = where.element_size = 2 * sizeof(int);
    where.offset = sizeof(int);
    set.columnname = "automatic_profile";
    where.columnname = "id_device";
    set.key = where.key = KEY_NONE;
    int tableid = DT_DEVICES;
    long r = db_prepstuffer(stack_top, "simpletable_sync", trace, db, sql_prep_update_simple, 1,
                            &tableid, (const char**)G_dbtbl, 1, &set, nullptr,
                            (unsigned)(pairs.size() / 2), nullptr, &where, 0, row->fatal,
                            row->reset_when, 0, nullptr);
    if (r < 0)
        quvlib_debug_area(0, QDA_PROF | QDA_DBQ, QDL_ERR,
                          "Failed to update profile IDs in devices table. Configuration profile "
                          "features will not work properly.");
}

/* The delay line of a profile, thinned out after the first 31. */
static void log_delay(T_profile* p, const char* reason) {
    if (p->unsynced_counter <= 30)
        p->unsynced_counter++;
    else
        p->unsynced_counter_loop++;
    if (p->unsynced_counter_loop > 120)
        p->unsynced_counter_loop = 0;
    if (p->unsynced_counter > 30 && p->unsynced_counter_loop != 0)
        return;
    T_qdl level = p->unsynced_counter >= 30  ? QDL_ERR
                  : p->unsynced_counter >= 10 ? QDL_WARN
                  : p->unsynced_counter >= 5  ? QDL_NOTE
                                              : QDL_INFO;
    quvlib_debug_area(0, QDA_PROF | QDA_DBQ, level,
                      "Delayed push for cfg profile (%d) into DB (repeat: %d) (reason: %s)",
                      p->db_id, (int)p->unsynced_counter, reason);
}

/* The values of every profile of the copy that waits for them. */
static void write_values(void* stack_top, MYSQL* db, T_profile** copy, int n, int* processed) {
    std::vector<T_profile*> todo;
    for (int i = 0; i < n; i++) {
        T_profile* p = copy[i];
        if (p == nullptr || p->values == nullptr || profile_deleted(p))
            continue;
        if (std::atomic_ref<int16_t>(p->synced_to_db).load(std::memory_order_relaxed) ==
            CPS_SYNCED)
            continue;
        T_devid dev = attrs_of(p).autoprofile_id;
        if (dev != 0 && !(valid_devid(dev) && (device_flags(dev).load(std::memory_order_relaxed) &
                                               (POS_USED | REG_IN_DB)) == (POS_USED | REG_IN_DB)))
            continue;
        todo.push_back(p);
    }
    if (todo.empty())
        return;
    std::vector<int> results(todo.size());
    conf_profile_values_write(stack_top, db, todo.data(), (int)todo.size(), results.data());
    for (size_t k = 0; k < todo.size(); k++) {
        T_profile* p = todo[k];
        int r = results[k];
        if (r >= 0) {
            /* The writer set synced_to_db itself, unless the values changed meanwhile. */
            simpletable_elems_dbsynced_inc("simpletable_sync", "profiles", DT_CONF_PROFILES, 1, 0);
            if (processed)
                (*processed)++;
            if (p->sync_errors != 0) {
                quvlib_debug_area(0, QDA_PROF, QDL_NOTE, "Profile %d synced after %d sync errors.",
                                  p->db_id, p->sync_errors);
                p->sync_errors = 0;
            }
        } else if (const char* reason = delay_reason(r)) {
            log_delay(p, reason);
        } else {
            quvlib_debug_area(0, QDA_PROF, QDL_ERR, "Failed to sync configuration profile %d.",
                              p->db_id);
            p->sync_errors++;
        }
    }
}

int simpletable_write_profiles(void* stack_top, const char* trace, MYSQL* db,
                               T_sql_simpletable* row, int update, int specific, int extra_data,
                               int* processed, time_t now, char** msg) {
    (void)msg;
    T_profile** copy = nullptr;
    int n = copy_cp_table(&copy);
    if (n < 0)
        return QRV_EINVAL;
    int start = specific                                  ? extra_data
                : update                                  ? row->minimal_unsynced_index + row->memonly_elems
                                                          : simpletable_elems_dbsynced(DT_CONF_PROFILES) +
                                                              row->memonly_elems;
    int end = specific ? extra_data + 1 : n;
    int rv = 0;
    if (specific && (extra_data < 0 || extra_data >= n))
        rv = QRV_EINVAL;

    pthread_mutex_lock(&profile_write_lock);
    std::vector<int> pairs;
    for (int i = start < 0 ? 0 : start; rv == 0 && i < end && i < n; i++) {
        T_profile* p = copy[i];
        if (p == nullptr || profile_deleted(p))
            continue;
        T_prof_attrs a = attrs_of(p);
        T_prof_row pr;
        if (profile_row(&a, trace, &pr) != 0)
            continue;
        long id = insert_profile_row(stack_top, trace, db, row, &pr);
        if (id <= 0) {
            quvlib_debug_area(0, QDA_DEVDATA | QDA_DBQ, QDL_ERR | QDL_NOTHROTTLE,
                              "Failed to synchronize table %s to DB, db_prepstuffer error code "
                              "was %d [%s]",
                              G_dbtbl[DT_CONF_PROFILES], (int)id, quvlib_retval_string((int)id));
            rv = id < 0 ? (int)id : QRV_EDBQ;
            break;
        }
        simpletable_set_elem_synced(DT_CONF_PROFILES, i, (int)id, p, now);
        if (conf_profile_map_add((int)id, i) == QRV_ENOTUNIQUE) {
            quvlib_debug_area(0, QDA_PROF, QDL_ERR, "Key for config profile with DB ID %d exists already.",
                              (int)id);
        } else if (a.autoprofile_id != 0) {
            pairs.push_back((int)id);
            pairs.push_back(a.autoprofile_id);
        }
    }
    if (!pairs.empty())
        link_devices(stack_top, trace, db, row, pairs);
    write_values(stack_top, db, copy, n, processed);
    pthread_mutex_unlock(&profile_write_lock);
    quvlib_free(copy, nullptr);
    return rv;
}
