/* db_secret.cpp -- the columns of the schema whose values are secrets: they
 * never reach a log line, whoever writes it. */
#include <strings.h>

#include <cstring>

#include "db.h"

/* Exact column names; the schema has no others that hold credentials. */
static const char* const secret_columns[] = {
    "device_token",     /* devices: what an agent proves itself with */
    "cert_token",       /* devices: half of the certificate encryption key */
    "password",         /* tunnels: one-time password of an SSH slot */
    "ssh_pwd",          /* auth_profiles: scrambled router password */
    "ssh_key",          /* auth_profiles: scrambled router key */
    "community_string", /* snmp_requests: what an SNMP device is read with */
};

int db_secret_column(const char* name, size_t len) {
    if (!name)
        return 0;
    for (const char* col : secret_columns)
        if (strlen(col) == len && strncasecmp(name, col, len) == 0)
            return 1;
    return 0;
}
