#include "tools/vmodem/ssh/host_key.h"

#include "common/fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace vmodem {

namespace {

constexpr off_t MaxKeyFileSize = 64 * 1024;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw std::runtime_error("host key " + path + ": " + what);
}

// The key text, or nothing when the file does not exist.
std::optional<std::string> ReadKeyFile(const std::string& path) {
    const common::Fd file = common::Fd::Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (file.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        Fail(path, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) Fail(path, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) Fail(path, "not a regular file");
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        Fail(path, std::string("other users may read it (mode ") + mode +
                       "); make it the owner's alone with chmod 600 " + path);
    }
    // Whoever owns the file can change the key under us.
    if (info.st_uid != ::geteuid()) {
        Fail(path, "owned by user " + std::to_string(info.st_uid) + ", not by this user (" +
                       std::to_string(::geteuid()) + "); give it to the user the modem runs as with chown");
    }
    if (info.st_size > MaxKeyFileSize) Fail(path, "too large for a key");
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) Fail(path, std::strerror(errno));
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > static_cast<std::size_t>(MaxKeyFileSize)) Fail(path, "too large for a key");
    }
    return text;
}

// The suffix is appended to the full path, so the temporary file lies in the same directory and
// the rename stays within one file system.
std::string TempName(const std::string& path) {
    std::random_device random;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%08x.tmp", static_cast<int>(::getpid()), random());
    return path + suffix;
}

// Writes a new key; false when another file took the name first.
bool StoreKey(const std::string& path, const std::string& text) {
    const std::string temp = TempName(path);
    const common::Fd file = common::Fd::Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file.Get() < 0) Fail(path, std::string("cannot create it: ") + std::strerror(errno));
    const auto failTemp = [&](const char* what) {
        const std::string reason = std::string(what) + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        Fail(path, reason);
    };
    if (::fchmod(file.Get(), 0600) != 0) failTemp("cannot set its mode");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(file.Get(), text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) failTemp("cannot write it");
        done += static_cast<std::size_t>(count);
    }
    if (::fsync(file.Get()) != 0) failTemp("cannot write it");
    // Never replaces: a key someone put there meanwhile is theirs to keep.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        if (error == EEXIST) return false;
        errno = error;
        Fail(path, std::string("cannot create it: ") + std::strerror(errno));
    }
    return true;
}

SshKeyPtr Import(const std::string& path, const std::string& text) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
        Fail(path, "not a private key without a passphrase");
    }
    // Owned before the next check, so the key is freed if Fail throws.
    SshKeyPtr owned(key);
    if (!ssh_key_is_private(key)) Fail(path, "not a private key");
    return owned;
}

}  // namespace

HostKey HostKey::LoadOrCreate(const std::string& path) {
    if (path.empty()) throw std::runtime_error("no host key file given");
    if (auto text = ReadKeyFile(path)) return HostKey(Import(path, *text), false);

    ssh_key generated = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &generated) != SSH_OK || generated == nullptr) {
        Fail(path, "cannot make an Ed25519 key");
    }
    SshKeyPtr key(generated);
    char* exported = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &exported) != SSH_OK) {
        Fail(path, "cannot encode the new key");
    }
    std::string text(exported);
    ssh_string_free_char(exported);
    if (StoreKey(path, text)) return HostKey(std::move(key), true);
    // Another process stored its key first. Ours is dropped, and theirs passes the same type, mode
    // and size checks as on a normal start.
    auto existing = ReadKeyFile(path);
    if (!existing) Fail(path, "vanished while being created");
    return HostKey(Import(path, *existing), false);
}

// A failed hash or fingerprint call does not throw; the fingerprint just stays empty.
HostKey::HostKey(SshKeyPtr key, bool created) : key_(std::move(key)), created_(created) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key_.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
        if (char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length)) {
            fingerprint_ = text;
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
}

std::string HostKey::TypeName() const {
    const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
    return name ? name : "unknown";
}

}  // namespace vmodem
