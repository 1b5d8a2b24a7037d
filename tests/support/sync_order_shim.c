/* Preloaded into a program under test: notes, in the order they happen, each
 * write to a regular file, each fsync and fdatasync, and each rename, one
 * line each in the file SYNC_ORDER_LOG names ("pid TAB verb TAB path [TAB
 * new path]", paths absolute), so that a test can tell whether a file was
 * synced before it replaced another. Without SYNC_ORDER_LOG it only passes
 * the calls on. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*WriteCall)(int, const void*, size_t);
typedef int (*SyncCall)(int);
typedef int (*RenameCall)(const char*, const char*);
typedef int (*RenameAtCall)(int, const char*, int, const char*);
typedef int (*RenameAt2Call)(int, const char*, int, const char*, unsigned int);

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

/* The path a descriptor stands for, as the kernel names it. */
static int FdPath(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return 0;
    out[n] = '\0';
    return 1;
}

/* A path as given, made absolute against a directory descriptor. */
static void Absolute(int dirfd, const char* path, char* out, size_t size) {
    char base[PATH_MAX] = "";
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) base[0] = '\0';
        } else if (!FdPath(dirfd, base, sizeof base)) {
            base[0] = '\0';
        }
    }
    snprintf(out, size, "%s%s%s", base, base[0] ? "/" : "", path);
}

static void Note(const char* verb, const char* path, const char* to) {
    const char* log = getenv("SYNC_ORDER_LOG");
    if (!log || !*log) return;
    const int saved = errno;
    static WriteCall realWrite;
    if (!realWrite) realWrite = (WriteCall)Next("write");
    char line[3 * PATH_MAX];
    const int n = snprintf(line, sizeof line, "%d\t%s\t%s%s%s\n", (int)getpid(), verb, path, to ? "\t" : "",
                           to ? to : "");
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && realWrite && n > 0) {
        realWrite(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    }
    if (fd >= 0) close(fd);
    errno = saved;
}

static void NoteFd(const char* verb, int fd) {
    struct stat info;
    char path[PATH_MAX];
    if (!getenv("SYNC_ORDER_LOG")) return;
    const int saved = errno;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && FdPath(fd, path, sizeof path)) Note(verb, path, NULL);
    errno = saved;
}

static void NoteRename(int fromDir, const char* from, int toDir, const char* to) {
    char source[PATH_MAX];
    char target[PATH_MAX];
    if (!getenv("SYNC_ORDER_LOG")) return;
    const int saved = errno;
    Absolute(fromDir, from, source, sizeof source);
    Absolute(toDir, to, target, sizeof target);
    Note("rename", source, target);
    errno = saved;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    static WriteCall real;
    if (!real) real = (WriteCall)Next("write");
    const ssize_t written = real(fd, buffer, count);
    if (written > 0) NoteFd("write", fd);
    return written;
}

int fsync(int fd) {
    static SyncCall real;
    if (!real) real = (SyncCall)Next("fsync");
    const int result = real(fd);
    if (result == 0) NoteFd("fsync", fd);
    return result;
}

int fdatasync(int fd) {
    static SyncCall real;
    if (!real) real = (SyncCall)Next("fdatasync");
    const int result = real(fd);
    if (result == 0) NoteFd("fsync", fd);
    return result;
}

int rename(const char* from, const char* to) {
    static RenameCall real;
    if (!real) real = (RenameCall)Next("rename");
    const int result = real(from, to);
    if (result == 0) NoteRename(AT_FDCWD, from, AT_FDCWD, to);
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static RenameAtCall real;
    if (!real) real = (RenameAtCall)Next("renameat");
    const int result = real(fromDir, from, toDir, to);
    if (result == 0) NoteRename(fromDir, from, toDir, to);
    return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static RenameAt2Call real;
    if (!real) real = (RenameAt2Call)Next("renameat2");
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) NoteRename(fromDir, from, toDir, to);
    return result;
}
