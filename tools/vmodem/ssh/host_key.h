// The SSH host key: loaded from its file, or made and stored there on the
// first start, readable by its owner only.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>

namespace vmodem {

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

class HostKey {
public:
    // Loads the private key in path, or makes an Ed25519 key and stores it there
    // (mode 0600, written to a new temporary file and moved into place without
    // replacing anything) when path does not exist. Throws std::runtime_error on
    // a key file others may read or write, one owned by another user, or one
    // that is not a private key.
    static HostKey LoadOrCreate(const std::string& path);

    ssh_key Key() const { return key_.get(); }
    bool Created() const { return created_; }
    // "SHA256:...", as ssh-keygen -l shows it.
    const std::string& Fingerprint() const { return fingerprint_; }
    // "ssh-ed25519" and the like.
    std::string TypeName() const;

private:
    HostKey(SshKeyPtr key, bool created);

    SshKeyPtr key_;
    bool created_ = false;
    std::string fingerprint_;
};

}  // namespace vmodem
