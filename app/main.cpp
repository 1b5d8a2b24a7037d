// KORVEX: the emulated PC comes up, then the front end runs until one of its
// exits ends the process.

#include "frontend/driver.h"
#include "platform/machine.h"

int main() {
    PlatformStartUp();
    FrontEndMain();
}
