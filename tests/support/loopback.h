/* loopback.h -- loopback ports for tests and benchmarks: one nobody listens
 * on, and whether a port accepts. Header only: benchmarks use it without the
 * test support library. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* A loopback port nobody listens on at the moment. */
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr*)&sa, sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(fd, (struct sockaddr*)&sa, &l);
    close(fd);
    return ntohs(sa.sin_port);
}

/* A socket connected to 127.0.0.1:port, or -1. */
inline int loopback_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* true when a connection to 127.0.0.1:port is accepted. */
inline bool port_accepts(int port) {
    int fd = loopback_connect(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}
