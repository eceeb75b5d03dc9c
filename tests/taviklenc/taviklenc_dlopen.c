/* taviklenc_dlopen.c -- an outside C program: loads the shared library named
 * by argv[1] at run time, resolves the six functions by name and
 * round-trips a credential. Exit status 0 when all of it works. */
#include "taviklenc.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Declares one pointer type per function signature, since nothing is linked and each function is
   reached through dlsym. The program resolves all the names first, then locks a library key,
   encodes a secret into a record the library allocates, decodes it into its own buffer, and tears
   down. Results gather in ok, so cleanup still runs after a failed step. */
typedef int (*init_fn)(T_taviklenc_mode, const char*);
typedef int (*setkey_fn)(const char*);
typedef T_taviklenc_packed* (*encdec_fn)(T_taviklenc_mode, const char*, int, const char*,
                                         T_taviklenc_packed*, int, int, int, int);
typedef void (*free_fn)(T_taviklenc_packed*);
typedef int (*teardown_fn)(void);

static void* need(void* lib, const char* name)
{
    void* sym = dlsym(lib, name);
    if (sym == NULL)
        fprintf(stderr, "missing %s: %s\n", name, dlerror());
    return sym;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    init_fn init = (init_fn)need(lib, "taviklenc_init");
    setkey_fn setkey = (setkey_fn)need(lib, "taviklenc_setkey");
    encdec_fn encode = (encdec_fn)need(lib, "taviklenc_encode");
    encdec_fn decode = (encdec_fn)need(lib, "taviklenc_decode");
    free_fn release = (free_fn)need(lib, "taviklenc_free_packed_data");
    teardown_fn teardown = (teardown_fn)need(lib, "taviklenc_teardown");
    if (!init || !setkey || !encode || !decode || !release || !teardown)
        return 1;

    const char secret[] = "router-p\xc3\xa4ss";
    const int len = (int)strlen(secret);
    /* A STRICT init locks the library key, so the setkey that follows must be refused with 1. */
    int ok = init(TAVIKLENC_MODE_STRICT, "site key") == 0 && setkey("other") == 1;
    /* The key argument is NULL because STRICT init has already set a library key; the NULL record
       makes the library allocate one, released below. */
    T_taviklenc_packed* enc = encode(TAVIKLENC_MODE_RELAXED, secret, len, NULL, NULL,
                                     TAVIKLENC_SALT_RANDOM, TAVIKLENC_SALT_RANDOM,
                                     TAVIKLENC_SALT_RANDOM, TAVIKLENC_VERSION_LAST);
    ok = ok && enc != NULL && enc->len == len && memcmp(enc->data, secret, (size_t)len) != 0;

    /* Decode as a reader of stored credentials would: own buffer, own terminator. */
    char text[sizeof secret] = {0};
    /* len is 12 and text has 13 bytes, so the last zero stays as terminator for strcmp. */
    T_taviklenc_packed out = {text, len, 0, 0, 0, 0};
    ok = ok && decode(TAVIKLENC_MODE_STRICT, enc->data, len, NULL, &out, enc->salt, enc->pepper,
                      enc->chilli, enc->version) == &out;
    ok = ok && strcmp(text, secret) == 0;
    release(enc);
    /* A setkey that now returns 0 shows that teardown lifted the lock. */
    ok = ok && teardown() == 0 && setkey("other") == 0;
    /* The function pointers are invalid after this, so release and teardown come first. */
    dlclose(lib);
    if (!ok) {
        fprintf(stderr, "round trip through the loaded library failed\n");
        return 1;
    }
    printf("round trip ok\n");
    return 0;
}
