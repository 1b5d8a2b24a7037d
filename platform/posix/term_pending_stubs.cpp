// Temporary: stand-ins until the line and DOS side provides these.
#include <string_view>

#include "platform/machine_hooks.h"
#include "platform/posix/posix_parts.h"

__attribute__((weak)) void posix::StartDos() {}
__attribute__((weak)) bool machine::RunProgram(std::string_view, std::string_view, uint16_t&, uint16_t& dosError) {
    dosError = 2;
    return false;
}
