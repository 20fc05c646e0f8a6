/*
 * Sets DIST_HOST_NAME, which the banner's link shows, from DIST_HOST.
 */
#include "front_end.h"

const char DIST_HOST_NAME[] = DIST_HOST;
