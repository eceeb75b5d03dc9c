/* retval.cpp -- the names of the common return codes, for log lines. */
#include "qrv.h"

/* Indexed by -code for 0 .. -29; NULL marks an unused value. */
static const char* const qrv_names[] = {
    "QRV_OK",              /* 0 */
    "QRV_EINVAL",          /* -1 */
    "QRV_EPARSE",          /* -2 */
    "QRV_ENOTUNIQUE",      /* -3 */
    "QRV_ENOTEXIST",       /* -4 */
    "QRV_ENOTIMPLEMENTED", /* -5 */
    "QRV_ELOCKED",         /* -6 */
    "QRV_EFAIL",           /* -7 */
    "QRV_EMEM",            /* -8 */
    "QRV_EPARMATCH",       /* -9 */
    nullptr,               /* -10 unused */
    "QRV_EINAPPR",         /* -11 */
    "QRV_EINVDATA",        /* -12 */
    "QRV_ERANGE",          /* -13 */
    "QRV_EDISCARD",        /* -14 */
    "QRV_ENOMATCH",        /* -15 */
    nullptr,               /* -16 unused */
    "QRV_EINIT",           /* -17 */
    nullptr,               /* -18 unused */
    "QRV_EFULL",           /* -19 */
    "QRV_EAUTH",           /* -20 */
    "QRV_EEMPTY",          /* -21 */
    "QRV_EDATATYPE",       /* -22 */
    "QRV_ETEXEC",          /* -23 */
    nullptr,               /* -24: the queue code has no name of its own in log lines */
    "QRV_ENOTREADY",       /* -25 */
    "QRV_EFINAL",          /* -26 */
    nullptr,               /* -27 unused */
    "QRV_ERTAPP",          /* -28 */
    "QRV_EDBQ",            /* -29 */
};

const char* quvlib_retval_string(int retval) {
    if (retval > 0 || retval < QRV_EBORDER)
        return "no error ? (ptr?)";
    if (retval < QRV_ESYSCOMB)
        return "sys/ext err ?";
    if (-retval < (int)(sizeof(qrv_names) / sizeof(qrv_names[0])) && qrv_names[-retval])
        return qrv_names[-retval];
    return "???";
}
