/* clockshift.c -- a wall clock that a test can step: preloaded into the
 * daemon, it adds to every wall-clock reading the seconds held in the first
 * 8 bytes (a native long) of the file named by TAVIK_CLOCK_SHIFT, read at
 * each call through a shared mapping, so the test steps the clock by
 * rewriting the file. The monotonic clocks are left as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*T_clock_gettime)(clockid_t, struct timespec*);

static volatile long* shift;
static T_clock_gettime real_clock_gettime;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void setup(void) {
    real_clock_gettime = (T_clock_gettime)dlsym(RTLD_NEXT, "clock_gettime");
    const char* path = getenv("TAVIK_CLOCK_SHIFT");
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return;
    void* m = mmap(NULL, sizeof(long), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED)
        shift = (volatile long*)m;
}

static long shift_now(void) {
    pthread_once(&once, setup);
    return shift ? __atomic_load_n(shift, __ATOMIC_RELAXED) : 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    long s = shift_now();
    int r = real_clock_gettime(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += s;
    return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

time_t time(time_t* t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t)
        *t = ts.tv_sec;
    return ts.tv_sec;
}
