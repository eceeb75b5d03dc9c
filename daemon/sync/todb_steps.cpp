/* todb_steps.cpp -- the key, statistics, interface and user-module
 * write-back steps; they write nothing yet. */
#include "todb_steps.h"

int todb_write_keys(void*, MYSQL*) {
    return 0;
}
int todb_write_varistat(void*, MYSQL*) {
    return 0;
}
int todb_write_netdev_new(void*, MYSQL*) {
    return 0;
}
int todb_write_netdev_active(void*, MYSQL*) {
    return 0;
}
int todb_write_netdev_upd(void*, MYSQL*) {
    return 0;
}
int todb_write_netdev_dataver(void*, MYSQL*) {
    return 0;
}
int todb_write_umods(void*, MYSQL*) {
    return 0;
}
