#pragma once
// The UUCP lock file of a serial device (LCK..ttyUSB0 in /var/lock): the
// convention by which getty, minicom, BBS programs and we agree on who uses
// a line. The file holds the owner's pid as ten ASCII digits, right-aligned,
// and a newline.

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace posix {

class UucpLock {
public:
    enum class Outcome {
        Taken,        // the lock is ours (new, taken over from a dead owner, or ours already)
        Refused,      // a live process holds the line
        Unavailable,  // the directory is missing or not writable: no lock can be had here
    };

    explicit UucpLock(std::filesystem::path directory);
    ~UucpLock();
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    // "LCK.." and the last part of the device's path: LCK..ttyUSB0 for
    // /dev/ttyUSB0, LCK..5 for /dev/pts/5.
    static std::string LockName(std::string_view devicePath);
    // The pid a lock file's text names; 0 when it names none.
    static pid_t ParseOwner(std::string_view text);

    // Takes the lock of the device (the path the port's link resolves to).
    Outcome Acquire(std::string_view devicePath);
    // Removes the lock file when it is ours.
    void Release();
    // Why the last Acquire did not take the lock, for the operator: the
    // lock file and its owner, or what kept the directory from holding one.
    const std::string& RefusalReason() const { return reason_; }

    // Async-signal-safe: removes the lock file without further checks.
    void EmergencyRelease() noexcept;

private:
    std::filesystem::path directory_;
    std::filesystem::path lockPath_;
    bool held_ = false;
    std::string reason_;
    // The lock's path for the signal handler, which may not allocate.
    std::array<char, 4096> emergencyPath_{};
};

}  // namespace posix
