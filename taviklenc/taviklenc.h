/* taviklenc.h -- keyed, reversible scrambling of short credentials.
 *
 * The scrambled bytes are stored with the salt, pepper, chilli and version
 * of their record; unscrambling needs those and the same key. The web user
 * interface writes this format, so it must not change. Usable from C and C++. */
#ifndef TAVIKLENC_H
#define TAVIKLENC_H

#ifdef __cplusplus
extern "C" {
#endif

/* How encode and decode choose their key. */
typedef enum {
    TAVIKLENC_MODE_RELAXED = 0, /* the library key when set, else the caller's */
    TAVIKLENC_MODE_STRICT = 1,  /* the library key only */
    TAVIKLENC_MODE_OWN = 2      /* the caller's key, unless the library key is locked */
} T_taviklenc_mode;

#define TAVIKLENC_SALT_RANDOM (-1) /* as salt, pepper or chilli: draw one at random */
#define TAVIKLENC_SALT_FAKE 0      /* a salt without offset */
#define TAVIKLENC_VERSION_LAST 0   /* the newest transform version (1) */

/* Result of encode and decode; the four numbers are those actually used. */
typedef struct taviklenc_packed {
    char* data;  /* len raw bytes, no terminator */
    int len;
    int salt;
    int pepper;
    int chilli;  /* carried for the caller; version 1 does not use it */
    int version;
} T_taviklenc_packed;

/* Once per process (again after teardown): sets the library key; STRICT
 * also locks it until teardown. 0; 3 when already initialised or key is
 * NULL; 1 when the key is refused (see taviklenc_setkey). */
int taviklenc_init(T_taviklenc_mode mode, const char* key);

/* Replaces the library key (1 to 1023 characters). 0; 1 when the key is
 * locked or new_key is NULL, empty or too long. */
int taviklenc_setkey(const char* new_key);

/* Scrambles len (at least 1) bytes of string_in. result_out is NULL for a
 * new record, or a caller's record whose len equals len and whose data holds
 * len bytes; it is then filled and returned (input and output may be the
 * same buffer). salt is -1 (random) or at least 0; pepper and chilli are any
 * value, -1 meaning random; version is 0 or 1. NULL on any failure, leaving
 * a given result_out unchanged. */
T_taviklenc_packed* taviklenc_encode(T_taviklenc_mode mode, const char* string_in, int len,
                                     const char* key, T_taviklenc_packed* result_out,
                                     int salt, int pepper, int chilli, int version);

/* Unscrambles; the arguments are those of taviklenc_encode. The transform is
 * its own inverse. */
T_taviklenc_packed* taviklenc_decode(T_taviklenc_mode mode, const char* string_in, int len,
                                     const char* key, T_taviklenc_packed* result_out,
                                     int salt, int pepper, int chilli, int version);

/* Wipes and frees a record made by encode or decode, with its data; NULL
 * does nothing. Not for records the caller supplied. */
void taviklenc_free_packed_data(T_taviklenc_packed* data);

/* Forgets and wipes the library key and unlocks it; back to the state at
 * load. 0. */
int taviklenc_teardown(void);

#ifdef __cplusplus
}
#endif

#endif
