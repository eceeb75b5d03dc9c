/* ids.cpp -- device id strings, random tokens, and four-number versions. */
#include "ids.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "qrv.h"

// Converts between numbers and four-letter ids, makes and decodes hexadecimal tokens, and parses,
// compares and prints four-number versions. The functions keep no state between calls: results go
// into the caller's buffers and failures come back as codes. The id functions share this alphabet,
// where a letter's position is its digit value, so reordering it would change the meaning of every
// id already written. A version is parsed into four numbers, which are then compared or printed in
// that form.
const char didchars[17] = "ABCDFGOPRSTUVXYZ";

// Fills the letters from the last to the first, taking the low four bits each time: 4660 is 0x1234
// and becomes "BCDF".
int didstr_fast(char* id, int inint) {
    if (!id)
        return QRV_EINVAL;
    int ret = 0;
    if (inint < 0 || inint > 0xFFFF) {
        memcpy(id, DIDSTR_INVALID, 5);
        ret = QRV_ERANGE;
    } else {
        for (int i = 3; i >= 0; i--, inint >>= 4)
            id[i] = didchars[inint & 0xF];
        id[4] = '\0';
    }
    quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "%s: resulting devid: %s", "didstr_fast", id);
    return ret;
}

// Builds the number from the left, four bits per letter. The number is returned even when the id
// is invalid: "BCdF" gives 0x1204 = 4612 with *is_valid 0, so callers must look at the flag. NULL
// or another length gives 0, also invalid.
int didstr_tonum(const char* didstr, int* is_valid) {
    int num = 0, valid = 0;
    if (didstr && strlen(didstr) == 4) {
        valid = 1;
        for (int i = 0; i < 4; i++) {
            const char* at = strchr(didchars, didstr[i]);
            num <<= 4;
            if (at)
                num |= (int)(at - didchars);
            else
                valid = 0;
        }
        if (num == 0)
            valid = 0;
    }
    if (is_valid)
        *is_valid = valid;
    quvlib_debug_area(0, QDA_GENERIC, QDL_SUPERDEBUG, "%s: resulting number id: %d", "didstr_tonum",
                      num);
    return num;
}

int xstr_128(char* res) {
    if (!res)
        return QRV_EINVAL;
    unsigned char raw[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            quvlib_debug_area(0, QDA_GENERIC, QDL_ERR, "ids: random source failed: %s",
                              strerror(errno));
            return QRV_EFAIL;
        }
        got += (size_t)n;
    }
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof raw; i++) {
        res[2 * i] = hex[raw[i] >> 4];
        res[2 * i + 1] = hex[raw[i] & 0xF];
    }
    // The raw bytes are the token itself; a plain memset before return could be optimised away.
    explicit_bzero(raw, sizeof raw);
    return 0;
}

static int hexdigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

int xstr_128_convert_char(const char* in, char* out) {
    if (!in || !out)
        return QRV_EINVAL;
    // Clears 17 bytes while the loop fills 16, so out[16] remains a terminating zero.
    memset(out, 0, sizeof(T_key128));
    size_t n = strnlen(in, 32);
    for (size_t k = 0; k < 16; k++) {
        // A missing digit counts as 0: "abc" gives the bytes 0xab, 0xc0 and then zeros.
        int hi = 2 * k < n ? hexdigit(in[2 * k]) : 0;
        int lo = 2 * k + 1 < n ? hexdigit(in[2 * k + 1]) : 0;
        out[k] = (char)(16 * hi + lo);
    }
    return 0;
}

/* ---- Versions ---- */

#define VER_NUMBERS 4

/* The start of the last run of digits and single dots before end (one leading
 * dot dropped); end itself when the text does not end in one. */
static const char* last_dotted_run(const char* text, const char* end) {
    // Walks back from end and stops at the second of two adjacent dots: in "fw1..3.4" it halts on
    // the dot before the 3, which is then skipped, leaving "3.4".
    const char* p = end;
    while (p > text) {
        char c = p[-1];
        if (isdigit((unsigned char)c) || (c == '.' && (p == end || *p != '.')))
            p--;
        else
            break;
    }
    if (p < end && *p == '.')
        p++;
    return p;
}

int create_ver_mmp(const char* verstring, T_ver_mmp* outv, int backwards,
                   char** real_verstring_start, int silent) {
    static const char* const fname =
        "int create_ver_mmp(const char*, T_ver_mmp*, int, char**, int)";
    if (!verstring || !*verstring || !outv) {
        quvlib_debug_retval(QDL_DEBUG, fname, QRV_EINVAL);
        return QRV_EINVAL;
    }
    memset(*outv, 0, sizeof *outv);

    const char* start;
    const char* end = verstring + strlen(verstring);
    if (!backwards) {
        start = verstring;
        while (isspace((unsigned char)*start))
            start++;
        if (!isdigit((unsigned char)*start)) {
            quvlib_debug_retval(QDL_DEBUG, fname, QRV_EINVDATA);
            return QRV_EINVDATA;
        }
    } else {
        while (end > verstring && isspace((unsigned char)end[-1]))
            end--;
        start = last_dotted_run(verstring, end);
    }
    // Set before the numbers are parsed, so the caller gets the start even when QRV_EPARSE
    // follows.
    if (real_verstring_start)
        *real_verstring_start = const_cast<char*>(start);

    int count = 0;
    const char* p = start;
    while (p < end) {
        if (count == VER_NUMBERS) {
            if (!silent)
                quvlib_debug_area(0, QDA_LOWLEV, QDL_WARN,
                                  "Version number has more than %d numbers, ignoring some: \"%s\"",
                                  VER_NUMBERS, verstring);
            break;
        }
        /* digits only: strtol alone would also take blanks and signs */
        if (!isdigit((unsigned char)*p)) {
            if (!silent)
                quvlib_debug_area(0, QDA_LOWLEV, QDL_WARN,
                                  "Version number contains invalid element (NaN): \"%s\"",
                                  verstring);
            return QRV_EPARSE;
        }
        char* after;
        // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good
        // number.
        errno = 0;
        long n = strtol(p, &after, 10);
        if (errno == ERANGE || n > 65534) {
            if (!silent)
                quvlib_debug_area(0, QDA_LOWLEV, QDL_WARN,
                                  "Version number out of bounds in version string: \"%s\"",
                                  verstring);
            return QRV_EPARSE;
        }
        (*outv)[count++] = (unsigned short)n;
        p = after;
        // Skips one dot only: "1.2." is accepted, while "1..2" fails the digit check on its second
        // dot.
        if (p < end && *p == '.')
            p++;
    }
    // Reached only with backwards, when the text does not end in a dotted run; forward parsing has
    // already required a digit.
    if (count == 0) {
        if (!silent)
            quvlib_debug_area(0, QDA_LOWLEV, QDL_WARN,
                              "No numbers were found in version string: \"%s\"", verstring);
        return QRV_EPARSE;
    }
    return 0;
}

// Compares numerically, not as text, so 1.10 is newer than 1.9.
int vmmpcmp(const unsigned short* ver1, const unsigned short* ver2) {
    for (int i = 0; i < VER_NUMBERS; i++) {
        if (ver1[i] != ver2[i])
            return ver1[i] < ver2[i] ? -1 : 1;
    }
    return 0;
}

int print_mmp_version(char** result, int len, const uint16_t (*version)[4]) {
    if (!result || !*result || !version || len <= 0)
        return -1;
    // The longest result, four five-digit numbers, needs 24 bytes with the NUL; a smaller buffer
    // gets a cut text and the answer is still 0.
    snprintf(*result, len, "%hu.%hu.%hu.%hu", (*version)[0], (*version)[1], (*version)[2],
             (*version)[3]);
    return 0;
}
