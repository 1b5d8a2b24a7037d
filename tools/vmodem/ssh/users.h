// The SSH users file: "name:hash" a line, the hash in crypt(3) form; "#"
// starts a comment line. With it, only those users get in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

class Users {
public:
    // Throws std::runtime_error when the file cannot be read or a line is bad.
    static Users Load(const std::string& path);
    static Users Parse(std::string_view text, std::string_view source);

    // Whether name is listed and password is its password.
    bool Check(std::string_view name, std::string_view password) const;
    std::size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        std::string name;
        std::string hash;
    };
    std::vector<Entry> entries_;
};

}  // namespace vmodem
