/* db_proxy.h -- a TCP proxy between the executor's connection and the private
 * MariaDB server that, when armed, lets the next statement execution through,
 * waits for the server's reply (the batch is committed by then) and drops the
 * connection instead of passing the reply on. */
#pragma once

#include <mysql.h>

#include <atomic>
#include <thread>

class DbProxy {
  public:
    /* Listens on 127.0.0.1 (port()) and forwards to 127.0.0.1:server_port. */
    explicit DbProxy(int server_port);
    ~DbProxy();
    int port() const {
        return port_;
    }
    /* Drops the connection that carries the next execution, at its reply. */
    void drop_next_execute_reply() {
        armed_ = true;
    }
    int drops() const {
        return drops_;
    }

  private:
    void loop();
    int server_port_, listen_fd_ = -1, port_ = 0, wake_[2] = {-1, -1};
    std::atomic<bool> armed_{false}, stop_{false};
    std::atomic<int> drops_{0};
    std::thread thread_;
};

/* The server port of the test server (TAVIK_DB_PORT); a gtest failure and 0 without. */
int testdb_tcp_port();

/* A connection with the settings of open_db (automatic reconnection, found
 * rows, autocommit off at every connection with transaction), made over TCP
 * to 127.0.0.1:port; NULL and a gtest failure when it cannot be made. */
MYSQL* testdb_connect_tcp(int port, int transaction);
