/* config_probe.cpp -- starts the foundation library in a process of its own
 * and prints what the configuration holds, for the start-up tests.
 *   config_probe [-C dir] [-p tavikpath]
 * TAVIKPATH is unset unless -p gives it. Prints "rc=", "quvpath=", "missing="
 * (legacy variables without a value), then "opt KEY=value" per option and
 * "var NAME=text" per legacy variable. */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "taviklib.h"

int main(int argc, char** argv) {
    unsetenv("TAVIKPATH");
    int c;
    while ((c = getopt(argc, argv, "C:p:")) != -1) {
        if (c == 'C' && chdir(optarg) != 0)
            return 2;
        if (c == 'p')
            setenv("TAVIKPATH", optarg, 1);
        if (c == '?')
            return 2;
    }
    int rc = quvlib_init(nullptr, nullptr, 1, 1, 0, 1, 1, 1, 300);
    printf("rc=%d\nquvpath=%s\n", rc, g_quvpath);
    int missing = 0;
    for (int i = 0; i < QD_MAX; i++)
        if (qd_varnames[i] &&
            get_config_constvalue(QOPT_LEGACY_QD_OPTION, (T_qd_varnames)i)->type == TVT_NONE)
            missing++;
    printf("missing=%d\n", missing);
    for (int i = 1; i < QOPT_MAX; i++)
        printf("opt %s=%d\n", quvex_options[i].txtkey,
               get_config_int((T_quvex_option_id)i, QD_MAX, -999));
    for (int i = 0; i < QD_MAX; i++)
        if (qd_varnames[i])
            printf("var %s=%s\n", qd_varnames[i],
                   get_config_conststring(QOPT_LEGACY_QD_OPTION, (T_qd_varnames)i));
    quvlib_teardown();
    return 0;
}
