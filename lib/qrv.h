/* qrv.h -- the common return codes: >= 0 success (or a count/index), < 0 a T_qrv. */
#pragma once

enum T_qrv : int {
    QRV_OK = 0,
    QRV_EINVAL = -1,          /* invalid parameters */
    QRV_EPARSE = -2,          /* data cannot be parsed or converted */
    QRV_ENOTUNIQUE = -3,      /* must be unique and is not */
    QRV_ENOTEXIST = -4,       /* required data does not exist */
    QRV_ENOTIMPLEMENTED = -5, /* a stub was reached */
    QRV_ELOCKED = -6,         /* object locked, or locking/unlocking failed */
    QRV_EFAIL = -7,           /* general failure */
    QRV_EMEM = -8,            /* allocation error */
    QRV_EPARMATCH = -9,       /* inexact match */
    QRV_EINAPPR = -11,        /* inappropriate instance */
    QRV_EINVDATA = -12,       /* incomplete or corrupt data */
    QRV_ERANGE = -13,         /* value out of range */
    QRV_EDISCARD = -14,       /* would discard data unintentionally */
    QRV_ENOMATCH = -15,       /* not found, or operands do not match */
    QRV_EINIT = -17,          /* not initialised, or initialisation failed */
    QRV_EFULL = -19,          /* structure, buffer or queue full */
    QRV_EAUTH = -20,          /* authentication failed or omitted */
    QRV_EEMPTY = -21,         /* no data available */
    QRV_EDATATYPE = -22,      /* invalid data type */
    QRV_ETEXEC = -23,         /* error executing a thread */
    QRV_EQTAKEN = -24,        /* queue reader or writer place taken */
    QRV_ENOTREADY = -25,      /* not ready */
    QRV_EFINAL = -26,         /* not allowed on a final operand */
    QRV_ERTAPP = -28,         /* run-time operation impossible */
    QRV_EDBQ = -29,           /* error during a database query */
    QRV_ESYSCOMB = -128,      /* translated system errors lie below this mark ... */
    QRV_EBORDER = -1024,      /* ... down to this one */
};

/* Constant name of a code for log lines; never NULL, never to be freed. */
const char* quvlib_retval_string(int retval);
