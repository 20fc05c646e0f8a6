/*
 * Defines the pinned update signers array from the UPDATE_SIGNERS build constant.
 */
#include "provisioning/update_signers.h"

const char UPDATE_SIGNER_PINS[] = UPDATE_SIGNERS;
