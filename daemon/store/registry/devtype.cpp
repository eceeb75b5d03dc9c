/* devtype.cpp -- device families: the bit <-> database index tables, their
 * checks and conversions, and the family named by an agent's device-type text. */
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "config.h"
#include "devices.h"

/* Family bit -> database index; everything that is not one family bit gives 0. */
const uint8_t G_devt_out[DEVT_ANY] = {
    0, 1, 2, 0, 3, 0, 0, 0, /* 0..7: DEVT_LINUX 1, DEVT_CONEL 2, DEVT_OWRT 4 */
    4, 0, 0, 0, 0, 0, 0, 0, /* 8..15: DEVT_TELTO 8 */
    5, 0, 0, 0, 0, 0, 0, 0, /* 16..23: DEVT_ZTVEKA 16 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 24..31 */
    6, 0, 0, 0, 0, 0, 0, 0, /* 32..39: DEVT_SNMP 32 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 40..47 */
    0, 0, 0, 0, 0, 0, 0, 0, /* 48..55 */
    0, 0, 0, 0, 0, 0, 0,    /* 56..62 */
};

const T_devtype G_devt_in[8] = {
    DEVT_NONE,   /* 0 */
    DEVT_LINUX,  /* 1 */
    DEVT_CONEL,  /* 2 */
    DEVT_OWRT,   /* 3 */
    DEVT_TELTO,  /* 4 */
    DEVT_ZTVEKA, /* 5 */
    DEVT_SNMP,   /* 6 */
    DEVT_ANY,    /* 7: any family, from the database only */
};

int valid_devid(int number) {
    return number >= 1 && number <= DEVID_MAX;
}

int valid_devtype(int value) {
    switch (value) {
    case DEVT_LINUX:
    case DEVT_CONEL:
    case DEVT_OWRT:
    case DEVT_TELTO:
    case DEVT_ZTVEKA:
    case DEVT_SNMP:
        return 1;
    default:
        return 0;
    }
}

int transform_devtype(int value, T_upd_source source) {
    if (source == US_AUTO)
        return (value >= 0 && value < DEVT_ANY) ? G_devt_out[value] : 0;
    return (value >= 0 && value < 8) ? G_devt_in[value] : 0;
}

/* The configured device-type texts, tried in this order. */
struct T_devtype_name {
    T_qd_varnames var;
    T_devtype type;
    char* text; /* loaded once, kept for the run */
    size_t len;
};

static T_devtype_name devtype_names[] = {
    {QD_DEVT_LINB, DEVT_LINUX, nullptr, 0},  /* Linux hosts */
    {QD_DEVT_ADVR, DEVT_CONEL, nullptr, 0},  /* ICR OS routers */
    {QD_DEVT_OWRT, DEVT_OWRT, nullptr, 0},   /* OpenWRT */
    {QD_DEVT_TELT, DEVT_TELTO, nullptr, 0},  /* RutOS routers */
    {QD_DEVT_TEGW, DEVT_ZTVEKA, nullptr, 0}, /* ZT-Veka */
    {QD_DEVT_SNMP, DEVT_SNMP, nullptr, 0},   /* SNMP devices */
};

static std::atomic<int> devtype_filled{0};
static pthread_mutex_t devtype_fill_lock = PTHREAD_MUTEX_INITIALIZER;

static char devtype_caller[] = "parse_devtype";
static const T_memcaller_source devtype_source = {devtype_caller, nullptr};

static void devtype_fill() {
    pthread_mutex_lock(&devtype_fill_lock);
    if (!devtype_filled.load(std::memory_order_relaxed)) {
        for (T_devtype_name& n : devtype_names) {
            n.text = quvlib_strdup(get_config_conststring(QOPT_LEGACY_QD_OPTION, n.var),
                                   &devtype_source);
            n.len = strlen(n.text);
        }
        devtype_filled.store(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&devtype_fill_lock);
}

T_devtype parse_devtype(const char* text) {
    if (!devtype_filled.load(std::memory_order_acquire))
        devtype_fill();
    if (text == nullptr)
        return DEVT_NONE;
    for (const T_devtype_name& n : devtype_names) {
        if (strncmp(text, n.text, n.len) == 0)
            return n.type;
    }
    return DEVT_NONE;
}

int dbconvert_snmpsubdevtype(T_devid, const T_var_value* in, T_var_value* out,
                             T_upd_source direction) {
    if (in == nullptr || out == nullptr)
        return QRV_EINVAL;
    T_upd_source towards;
    if (direction == US_DEVICE || direction == US_AUTO)
        towards = US_AUTO;
    else if (direction == US_USER)
        towards = US_USER;
    else
        return QRV_EINVAL;
    out->type = TVT_NUM;
    out->num = transform_devtype(in->num, towards);
    return 0;
}
