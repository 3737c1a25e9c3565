/* Preloaded into the tool by cli_faults.sh to make its input and its run
 * fail at a chosen point:
 *   TARNWICK_FAIL_READ_AFTER=N   read() fails with EIO once the process has
 *                                read N bytes (a disk or a network file
 *                                going bad in the middle of a log);
 *   TARNWICK_STOP_AFTER_WRITTEN=N, TARNWICK_STOP_SIGNAL=S
 *                                the process gets signal S (default SIGTERM)
 *                                once write() has taken N bytes: a run
 *                                stopped in its write stage. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

static long long budget_from(const char* name) {
    const char* value = getenv(name);
    return value ? atoll(value) : -1;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real_read)(int, void*, size_t);
    static long long budget = -2;
    if (budget == -2) {
        real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
        budget = budget_from("TARNWICK_FAIL_READ_AFTER");
    }
    if (budget < 0) return real_read(fd, buffer, count);
    if (budget == 0) {
        errno = EIO;
        return -1;
    }
    if ((long long)count > budget) count = (size_t)budget;
    const ssize_t got = real_read(fd, buffer, count);
    if (got > 0) budget -= got;
    return got;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real_write)(int, const void*, size_t);
    static long long budget = -2;
    if (budget == -2) {
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
        budget = budget_from("TARNWICK_STOP_AFTER_WRITTEN");
    }
    const ssize_t written = real_write(fd, buffer, count);
    if (budget >= 0 && written > 0) {
        budget -= written < budget ? written : budget;
        if (budget == 0) {
            const char* name = getenv("TARNWICK_STOP_SIGNAL");
            budget = -1;
            raise(name ? atoi(name) : SIGTERM);
        }
    }
    return written;
}
