/* taviklenc.c -- the credential scrambler: library key state and the keyed
 * XOR transform with a moving key position.
 *
 * Plain C with nothing but the C library and POSIX threads, so that the
 * shared library serves any outside program; the daemon compiles the same
 * file in. Nothing here logs: the bytes handled are secrets. */
#define _DEFAULT_SOURCE /* explicit_bzero */

#include "taviklenc.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#define KEY_MAX 1023        /* longest library key, in characters */
#define RANDOM_MASK 0xffffff /* random salts, peppers and chillis are 0 to 2^24 - 1 */

/* Library state, zero at load; master_lock guards all four. */
static char trivial_key[KEY_MAX + 2]; /* the library key, NUL-terminated */
static unsigned short keylen;         /* its length; 0: no key set */
static unsigned short key_locked;     /* 1: read-only until teardown */
static unsigned short init;           /* 1 after a successful taviklenc_init */
static pthread_mutex_t master_lock = PTHREAD_MUTEX_INITIALIZER;

/* Stores new_key as the library key; the caller holds master_lock. */
static int setkey_locked(const char* new_key)
{
    if (key_locked || new_key == NULL)
        return 1;
    size_t len = strnlen(new_key, KEY_MAX + 1);
    if (len == 0 || len > KEY_MAX)
        return 1;
    memcpy(trivial_key, new_key, len);
    explicit_bzero(trivial_key + len, sizeof trivial_key - len);
    keylen = (unsigned short)len;
    return 0;
}

int taviklenc_init(T_taviklenc_mode mode, const char* key)
{
    if (key == NULL)
        return 3;
    pthread_mutex_lock(&master_lock);
    int rc = 3;
    if (!init) {
        rc = setkey_locked(key);
        if (rc == 0) {
            /* setkey_locked refused a locked key, so the lock is new here. */
            if (mode == TAVIKLENC_MODE_STRICT)
                key_locked = 1;
            init = 1;
        }
    }
    pthread_mutex_unlock(&master_lock);
    return rc;
}

int taviklenc_setkey(const char* new_key)
{
    pthread_mutex_lock(&master_lock);
    int rc = setkey_locked(new_key);
    pthread_mutex_unlock(&master_lock);
    return rc;
}

int taviklenc_teardown(void)
{
    pthread_mutex_lock(&master_lock);
    key_locked = 0;
    keylen = 0;
    explicit_bzero(trivial_key, sizeof trivial_key);
    init = 0;
    pthread_mutex_unlock(&master_lock);
    return 0;
}

void taviklenc_free_packed_data(T_taviklenc_packed* data)
{
    if (data == NULL)
        return;
    if (data->data != NULL) {
        if (data->len > 0)
            explicit_bzero(data->data, (size_t)data->len);
        free(data->data);
    }
    explicit_bzero(data, sizeof *data);
    free(data);
}

/* Replaces each of salt, pepper and chilli that is -1 by a random value.
 * The kernel's source is used rather than rand(): the process-wide generator
 * is neither reseeded nor relied on. 0; -1 when no random bytes can be had. */
static int draw_random(int* salt, int* pepper, int* chilli)
{
    int* wanted[] = {salt, pepper, chilli}; /* drawn in this order */
    uint32_t drawn[3];
    for (;;) {
        ssize_t got = getrandom(drawn, sizeof drawn, 0);
        if (got == (ssize_t)sizeof drawn)
            break;
        if (got >= 0 || errno != EINTR)
            return -1;
    }
    for (int i = 0; i < 3; i++)
        if (*wanted[i] == TAVIKLENC_SALT_RANDOM)
            *wanted[i] = (int)(drawn[i] & RANDOM_MASK);
    explicit_bzero(drawn, sizeof drawn);
    return 0;
}

/* Chooses the key for mode: the library key is copied into own (KEY_MAX
 * bytes) under master_lock, so that a concurrent setkey or teardown cannot
 * tear it; the caller's key is used in place. NULL when there is none. */
static const char* choose_key(T_taviklenc_mode mode, const char* key, char* own, size_t* len)
{
    const char* chosen = NULL;
    pthread_mutex_lock(&master_lock);
    if (keylen > 0 && (mode == TAVIKLENC_MODE_RELAXED || mode == TAVIKLENC_MODE_STRICT)) {
        memcpy(own, trivial_key, keylen);
        *len = keylen;
        chosen = own;
    } else if (key != NULL &&
               (mode == TAVIKLENC_MODE_RELAXED || (mode == TAVIKLENC_MODE_OWN && !key_locked))) {
        *len = strlen(key);
        chosen = key;
    }
    pthread_mutex_unlock(&master_lock);
    return chosen != NULL && *len > 0 ? chosen : NULL;
}

/* Version 1: XOR with key byte k, k moving on by one per byte; once per pass
 * through the key the position equal to f mod L (truncating remainder) is
 * skipped, and f grows by one after every pass. */
static void transform_v1(const char* in, char* out, int len, const char* key, size_t keyl,
                         int salt, int pepper)
{
    const long long L = (long long)keyl;
    long long k = salt % L;
    int f = pepper;
    for (int i = 0; i < len; i++) {
        if (k == f % L)
            k = k + 1 == L ? 0 : k + 1;
        out[i] = (char)(in[i] ^ key[k]);
        k = k + 1 == L ? 0 : k + 1;
        if (k == 0)
            f = (int)((unsigned)f + 1u); /* wraps at INT_MAX like 32-bit arithmetic */
    }
}

/* A new record with a zeroed buffer of len bytes; NULL when memory is short. */
static T_taviklenc_packed* new_record(int len)
{
    T_taviklenc_packed* rec = calloc(1, sizeof *rec);
    char* buf = calloc((size_t)len, 1);
    if (rec == NULL || buf == NULL) {
        free(rec);
        free(buf);
        return NULL;
    }
    rec->data = buf;
    return rec;
}

/* The one body of encode and decode: the transform is its own inverse. */
static T_taviklenc_packed* encdec(T_taviklenc_mode mode, const char* string_in, int len,
                                  const char* key, T_taviklenc_packed* result_out, int salt,
                                  int pepper, int chilli, int version)
{
    if (version == TAVIKLENC_VERSION_LAST)
        version = 1;
    if (len < 1 || string_in == NULL || salt < TAVIKLENC_SALT_RANDOM || version != 1)
        return NULL;
    if (result_out != NULL && (result_out->len != len || result_out->data == NULL))
        return NULL;
    if ((salt == TAVIKLENC_SALT_RANDOM || pepper == TAVIKLENC_SALT_RANDOM ||
         chilli == TAVIKLENC_SALT_RANDOM) &&
        draw_random(&salt, &pepper, &chilli) != 0)
        return NULL;

    char own[KEY_MAX];
    size_t keyl = 0;
    const char* k = choose_key(mode, key, own, &keyl);
    if (k == NULL)
        return NULL;
    T_taviklenc_packed* rec = result_out != NULL ? result_out : new_record(len);
    if (rec != NULL) {
        transform_v1(string_in, rec->data, len, k, keyl, salt, pepper);
        rec->len = len;
        rec->salt = salt;
        rec->pepper = pepper;
        rec->chilli = chilli;
        rec->version = version;
    }
    if (k == own)
        explicit_bzero(own, keyl);
    return rec;
}

T_taviklenc_packed* taviklenc_encode(T_taviklenc_mode mode, const char* string_in, int len,
                                     const char* key, T_taviklenc_packed* result_out,
                                     int salt, int pepper, int chilli, int version)
{
    return encdec(mode, string_in, len, key, result_out, salt, pepper, chilli, version);
}

T_taviklenc_packed* taviklenc_decode(T_taviklenc_mode mode, const char* string_in, int len,
                                     const char* key, T_taviklenc_packed* result_out,
                                     int salt, int pepper, int chilli, int version)
{
    return encdec(mode, string_in, len, key, result_out, salt, pepper, chilli, version);
}
