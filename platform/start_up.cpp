// Platform start-up: the machine, the memory map and the services in it,
// then the console.

#include "platform/core_internal.h"
#include "platform/machine.h"
#include "platform/machine_hooks.h"

void PlatformStartUp() {
    const machine::ScreenSize screen = machine::Start();
    core::SetUpMemoryMap();
    core::StartVideo(screen);
    core::StartDosServices();
    core::StartMouse();
    // The console's hooks come after the save, so the swap around a program
    // run takes them out.
    core::SaveStartVectors();
    core::StartConsole();
}
