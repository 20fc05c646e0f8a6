/*
 * Fixes the distribution host and update-signer pins from configure-time macros.
 */
#include "build_settings.h"

const char DIST_HOST_NAME[] = VTR_SETTING_DIST_HOST;
const char UPDATE_SIGNER_PINS[] = VTR_SETTING_UPDATE_SIGNERS;
