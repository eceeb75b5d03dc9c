/* osver.cpp -- the version registry proper: the family tables, comparison,
 * the version part of reported texts, look-up and addition of versions (at
 * most OSVER_FAMILY_MAX per family). */
#include "osver.h"

#include <cctype>
#include <cstring>
#include <new>

#include "dberr.h"
#include "sqlbuild.h"

const T_ost_entry os_types[OST_MAX] = {
    {},                                /* 0: unused */
    {"Unknown", OST_UNKNOWN},          /* OST_UNKNOWN */
    {"Generic Linux", OST_GENLINUX},   /* OST_GENLINUX */
    {"ICR OS", OST_CONELOS},           /* OST_CONELOS */
    {"Debian Linux", OST_DEBIAN},      /* OST_DEBIAN */
    {"OpenWRT", OST_OWRT},             /* OST_OWRT */
    {"RutOS", OST_RUTOS},              /* OST_RUTOS */
    {"ZT-Veka Linux", OST_ZTVEKAOS},   /* OST_ZTVEKAOS */
};

const char* const fw_directories[OST_MAX] = {
    nullptr,   /* 0: unused */
    nullptr,   /* OST_UNKNOWN */
    nullptr,   /* OST_GENLINUX */
    "conelos", /* OST_CONELOS: needs the FWDOWN_COMPLETE marker */
    nullptr,   /* OST_DEBIAN */
    nullptr,   /* OST_OWRT */
    "rutos",   /* OST_RUTOS: complete when not empty */
    "ztveka",  /* OST_ZTVEKAOS: complete when not empty */
};

std::atomic<T_ost_entry*> os_versions[OST_MAX];
pthread_mutex_t device_osver_lock = PTHREAD_MUTEX_INITIALIZER;

/* Longest reported text considered. */
#define FWVER_TEXT_MAX 4096

int ostvercmp(const t_ost_entry* v1, const t_ost_entry* v2) {
    if (!v1)
        return -1;
    if (!v2)
        return 1;
    return vmmpcmp(v1->version, v2->version);
}

T_ost get_ostype(T_devtype type) {
    switch (type) {
    case DEVT_LINUX:
        return OST_GENLINUX;
    case DEVT_CONEL:
        return OST_CONELOS;
    case DEVT_OWRT:
        return OST_OWRT;
    case DEVT_TELTO:
        return OST_RUTOS;
    case DEVT_ZTVEKA:
        return OST_ZTVEKAOS;
    default:
        return OST_UNKNOWN;
    }
}

static int valid_family(T_ost family) { return family >= OST_UNKNOWN && family < OST_MAX; }

/* 1 for numbers joined by single dots, as "6.3.5" or "1.2.3.4.5". */
static int dotted_numbers(const char* t) {
    if (!isdigit((unsigned char)*t))
        return 0;
    for (; *t; t++)
        if (*t == '.' ? !isdigit((unsigned char)t[1]) : !isdigit((unsigned char)*t))
            return 0;
    return 1;
}

char* parse_fwver(const char* text, T_ver_mmp* out, int backwards) {
    if (!text || strnlen(text, FWVER_TEXT_MAX) >= FWVER_TEXT_MAX)
        return nullptr;
    const char* start = text;
    const char* end;
    if (isdigit((unsigned char)*text)) {
        end = text + strlen(text);
    } else {
        const char* colon = strchr(text, ':');
        if (colon)
            start = colon + 1;
        while (isspace((unsigned char)*start))
            start++;
        end = start;
        while (*end && !isspace((unsigned char)*end))
            end++;
    }
    /* Trailing white space is no part of a version (a line's "\r" included). */
    while (end > start && isspace((unsigned char)end[-1]))
        end--;
    /* The text ends up in the database, in paths and in log lines. */
    for (const char* p = start; p < end; p++)
        if (iscntrl((unsigned char)*p))
            return nullptr;

    size_t len = (size_t)(end - start);
    char* copy = quvlib_alloc(len + 1, nullptr);
    memcpy(copy, start, len);
    copy[len] = '\0';
    if (!out)
        return copy;
    char* verstart = nullptr;
    if (create_ver_mmp(copy, out, backwards, &verstart, 0) != 0) {
        quvlib_free(copy, nullptr);
        return nullptr;
    }
    if (verstart && verstart != copy)
        memmove(copy, verstart, strlen(verstart) + 1);
    /* Past its fourth number the reader stops looking: whatever followed
     * would make a new text (and row) of known numbers. */
    if (!dotted_numbers(copy)) {
        quvlib_free(copy, nullptr);
        return nullptr;
    }
    return copy;
}

T_ost_entry* find_osver(T_ost family, const char* verstring, const int* dbvalue,
                        const T_ver_mmp* ver) {
    if (!valid_family(family) || (!verstring && !dbvalue && !ver))
        return nullptr;
    return osver_index_find(family, verstring, dbvalue, ver ? *ver : nullptr);
}

/* Inserts the version's row on a connection of its own; the row's id, or
 * QRV_EDBQ. */
static int osver_insert(T_ost family, const char* verstring) {
    MYSQL* db = open_db("add_osver", "connection", QDL_ERR, 0);
    if (!db)
        return QRV_EDBQ;
    T_linked_data row[2] = {};
    row[0].key = row[1].key = KEY_NONE;
    row[0].altname = "os_type";
    row[0].value.type = TVT_NUM;
    row[0].value.num = os_types[family].db_value;
    row[1].altname = "description";
    row[1].value.type = TVT_STR;
    row[1].value.str = (char*)verstring;
    row[1].value.flags = VFLAG_STATIC;
    int rv = QRV_EDBQ;
    char* sql = buildsql(db, SC_INSERT_ONEVALS, DT_OSVER, row, 2, 1, 0, nullptr, 0, nullptr, 0,
                         nullptr, 0, 0, nullptr, 0);
    if (!sql || mysql_real_query(db, sql, strlen(sql)) != 0) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Unable to insert new os version into DB.");
        mysql_err(nullptr, db, sql, nullptr);
    } else {
        /* The insert's own id: a look-up by text could find another row. */
        my_ulonglong id = mysql_insert_id(db);
        if (id > 0 && id <= INT32_MAX)
            rv = (int)id;
        else
            quvlib_debug_area(0, QDA_FWUPD | QDA_DBQ, QDL_ERR,
                              "Unable to fetch new os version id.");
    }
    quvlib_free(sql, nullptr);
    close_db("add_osver", "done", &db);
    return rv;
}

/* 1 (logged) when the family holds OSVER_FAMILY_MAX versions. */
static int family_full(T_ost family, const char* verstring) {
    if (osver_count(family) < OSVER_FAMILY_MAX)
        return 0;
    char esc[128];
    quvlib_debug_area(0, QDA_FWUPD, QDL_ERR,
                      "Version registry of %s is full (%d versions), version %s not added.",
                      os_types[family].string, OSVER_FAMILY_MAX,
                      log_text(esc, sizeof esc, verstring));
    return 1;
}

T_ost_entry* add_osver(T_ost family, const char* verstring, const uint16_t* version, int dbindex) {
    static const char* const fname = "add_osver";
    char esc[128];
    if (!verstring || !version || !valid_family(family) || dbindex < 0) {
        quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Error %d when adding new OS version.",
                          QRV_EINVAL);
        return nullptr;
    }
    if (family_full(family, verstring))
        return nullptr;
    /* Memory first: a known version writes no row. */
    if (osver_index_find(family, nullptr, nullptr, version)) {
        quvlib_debug_retval(QDL_DEBUG, fname, 0);
        return nullptr;
    }
    if (dbindex == 0) {
        /* Not across the statement: every push's firmware line takes the lock. */
        pthread_mutex_unlock(&device_osver_lock);
        dbindex = osver_insert(family, verstring);
        pthread_mutex_lock(&device_osver_lock);
        if (dbindex < 0) {
            quvlib_debug_area(0, QDA_FWUPD, QDL_ERR, "Error %d when adding new OS version.",
                              dbindex);
            return nullptr;
        }
        /* Added by another thread meanwhile: that entry is the version, and
         * the row just written, used by nothing, goes at the next start. */
        if (T_ost_entry* other = osver_index_find(family, nullptr, nullptr, version))
            return other;
        if (family_full(family, verstring))
            return nullptr;
    }
    T_ost_entry* prev = nullptr;
    T_ost_entry* at = os_versions[family].load(std::memory_order_acquire);
    for (; at && (at->deleted.load(std::memory_order_relaxed) || vmmpcmp(at->version, version) > 0);
         prev = at, at = at->next.load(std::memory_order_acquire))
        ;
    /* Never freed: devices and profiles keep pointers for the whole run. */
    T_ost_entry* e = new (quvlib_alloc(sizeof(T_ost_entry), nullptr)) T_ost_entry{};
    e->string = quvlib_strdup(verstring, nullptr);
    e->db_value = dbindex;
    e->ostype = family;
    memcpy(e->version, version, sizeof e->version);
    e->next.store(at, std::memory_order_relaxed);
    /* Complete before it is reachable: readers walk without the lock. */
    if (prev)
        prev->next.store(e, std::memory_order_release);
    else
        os_versions[family].store(e, std::memory_order_release);
    osver_index_add(e);
    quvlib_debug_area(0, QDA_FWUPD, QDL_INFO | QDL_NOTHROTTLE, "Added new OD %s FW version: %s",
                      os_types[family].string, log_text(esc, sizeof esc, verstring));
    return e;
}
