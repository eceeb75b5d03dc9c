/* ws_sms.h -- the SMS router of "rasms": its login and addresses as the user
 * interface stores them, and the credential file handed to send_sms.py. */
#pragma once

#include <mysql.h>

/* One scrambled credential with its scrambler parameters. */
struct T_sms_cred {
    const char* data; /* NULL: the column is NULL */
    int len;
    int version, salt, pepper, chilli; /* -1: NULL or not a number */
};

/* The one row of the router query; texts point into the result. */
struct T_sms_router {
    MYSQL_RES* res;
    const char* login;
    T_sms_cred pwd, key;
    const char* addr[2]; /* IPv4, IPv6; NULL when absent */
};

#define SMS_DESC_SIZE 4096

/* Reads the router of device dev with interface netdev. 0 with r filled
 * (free r->res); otherwise the code, with the description in desc. */
int sms_router_read(MYSQL* db, int dev, int netdev, T_sms_router* r, char* desc);

/* Decodes cred into a new owner-only file made from the pattern
 * SYSDEVSDIR/device_cred_XXXXXX, whose name goes to path (4096 bytes). 0;
 * otherwise the code, the description in desc, and no file left. */
int sms_cred_file(const T_sms_cred* cred, bool is_key, char* path, char* desc);

/* Removes the credential files (regular files of exactly the pattern's
 * names) that requests killed mid-way left in SYSDEVSDIR. */
void sms_cred_leftovers_remove();
