/* notifier_standin.cpp -- stands in for the outside notifier console. Each
 * run appends its arguments, tab-separated, as one line to the file named by
 * NOTIFIER_RECORD, prints a line on standard output, sleeps NOTIFIER_SLEEP
 * seconds and exits with NOTIFIER_EXIT (default 0). */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* rec = getenv("NOTIFIER_RECORD")) {
        if (FILE* f = fopen(rec, "a")) {
            for (int i = 1; i < argc; i++)
                fprintf(f, "%s%s", i > 1 ? "\t" : "", argv[i]);
            fputc('\n', f);
            fclose(f);
        }
    }
    printf("notified with %d arguments\n", argc - 1);
    fflush(stdout);
    if (const char* s = getenv("NOTIFIER_SLEEP"))
        sleep((unsigned)atoi(s));
    const char* st = getenv("NOTIFIER_EXIT");
    return st ? atoi(st) : 0;
}
