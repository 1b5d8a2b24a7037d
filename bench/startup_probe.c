/* Times one start: from just before the fork to the first byte the program
 * writes on its line. The program runs in DIR with COM1 there linked to the
 * slave of a fresh raw pty and a fresh pty terminal of 80 x 25 as its
 * controlling terminal, as the benchmark runs it. Prints microseconds.
 *   startup_probe DIR PROGRAM [ARGUMENT...]
 * Timed here, in a small process, so that the cost of forking the
 * benchmark's own (large) interpreter does not blur the figure. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int line_master, line_slave, term_master, term_slave;
    struct winsize size = {.ws_row = 25, .ws_col = 80};
    if (openpty(&line_master, &line_slave, NULL, NULL, NULL) != 0) return 1;
    if (openpty(&term_master, &term_slave, NULL, NULL, &size) != 0) return 1;
    struct termios raw;
    tcgetattr(line_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(line_slave, TCSANOW, &raw);
    char link[4096];
    snprintf(link, sizeof link, "%s/COM1", argv[1]);
    unlink(link);
    if (symlink(ttyname(line_slave), link) != 0) return 1;

    const double start = seconds();
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        ioctl(term_slave, TIOCSCTTY, 0);
        dup2(term_slave, 0);
        dup2(term_slave, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir(argv[1]) != 0) _exit(127);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    struct pollfd fds[2] = {{line_master, POLLIN, 0}, {term_master, POLLIN, 0}};
    double first = -1;
    while (first < 0 && seconds() - start < 5) {
        if (poll(fds, 2, 100) <= 0) continue;
        if (fds[0].revents & POLLIN) first = seconds();
        if (fds[1].revents & POLLIN) {
            char drain[4096];
            (void)!read(term_master, drain, sizeof drain);
        }
    }
    kill(child, SIGTERM);
    waitpid(child, NULL, 0);
    unlink(link);
    if (first < 0) return 1;
    printf("%.0f\n", (first - start) * 1e6);
    return 0;
}
