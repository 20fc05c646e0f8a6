/*
 * Marks this build as POSIX, so local_path writes backslashes as slashes.
 */
#include "platform/host.h"

const host_kind THIS_HOST = HOST_POSIX;
