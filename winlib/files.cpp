/*
 * Turns one directory search into a yes or no: a zero result from FindFirst means found.
 */
#include "winlib/files.h"

#include "platform/dos.h"

bool FileExists(String255 name) {
    const BoundedString<79> searched(name);
    return FindFirst(searched.View(), ArchiveAttribute) == 0;
}
